// Reads the control socket's method table (apps/agent/ipc-methods/methods.txt), the one list the
// agent, the desktop program and this front end are built from.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const TABLE = join(dirname(fileURLToPath(import.meta.url)), "../../../agent/ipc-methods/methods.txt");

/** Every method in the table's order: {name, rights, frontEnd, params, record}. */
export function readMethods(path = TABLE) {
  const methods = [];
  for (const [i, raw] of readFileSync(path, "utf8").split("\n").entries()) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const cells = line.split(/\s+/);
    const [name, rights, front, params, record = ""] = cells;
    const ok =
      (cells.length === 4 || cells.length === 5) &&
      /^[a-z][a-z_]*(\.[a-z][a-z_]*)?$/.test(name) &&
      ["anyone", "operator"].includes(rights) &&
      ["yes", "no"].includes(front) &&
      ((params === "none" && !record) || (["optional", "required"].includes(params) && /^[A-Z][A-Za-z]*$/.test(record))) &&
      !methods.some((m) => m.name === name);
    if (!ok) throw new Error(`${path}:${i + 1}: not a method line: ${raw}`);
    methods.push({ name, rights, frontEnd: front === "yes", params, record });
  }
  return methods;
}

/** The names the desktop program's front end may call. */
export const frontEndMethods = (path = TABLE) => readMethods(path).filter((m) => m.frontEnd).map((m) => m.name);
