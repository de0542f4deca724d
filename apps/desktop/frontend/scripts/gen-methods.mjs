// Writes src/shell/methods.gen.ts, the front end's method names, from the method table; run
// before every build and unit test run, so the module never lags the table.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { frontEndMethods } from "./methods.mjs";

const out = join(dirname(fileURLToPath(import.meta.url)), "../src/shell/methods.gen.ts");
// printers.scan_network -> printersScanNetwork
const key = (name) => name.replace(/[._]([a-z])/g, (_, c) => c.toUpperCase());
const text = [
  "// Written by scripts/gen-methods.mjs from apps/agent/ipc-methods/methods.txt; edit that file.",
  "",
  "/** The agent's methods this front end may call through agent_call. */",
  "export const Method = {",
  ...frontEndMethods().map((name) => `  ${key(name)}: ${JSON.stringify(name)},`),
  "} as const;",
  "",
  "export type MethodName = (typeof Method)[keyof typeof Method];",
  "",
].join("\n");
let old = null;
try {
  old = readFileSync(out, "utf8");
} catch {}
if (old !== text) writeFileSync(out, text);
