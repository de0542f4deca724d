// Fails when a locked package does not run on the oldest Node of each line the build accepts
// (scripts/install-deps checks the same lines), so a tool that leaves Debian 12's Node behind is
// caught on any machine, not only on one that has that Node.
import { readFileSync } from "node:fs";

const oldest = ["18.19.0", "20.10.0", "22.0.0"];

const parse = (v) => {
  const m = /^v?(\d+)(?:\.(\d+|x|\*))?(?:\.(\d+|x|\*))?$/.exec(v.trim());
  if (!m) throw new Error(`unreadable version "${v}"`);
  const num = (s) => (s === undefined || s === "x" || s === "*" ? undefined : Number(s));
  return [Number(m[1]), num(m[2]), num(m[3])];
};
const cmp = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
const full = (p) => [p[0], p[1] ?? 0, p[2] ?? 0];

// One comparator of a range ("^18.0.0", ">= 14.16", "~1.2", "1.x") against a version.
function satisfies(version, comparator) {
  const m = /^(\^|~|>=|<=|>|<|=)?\s*(.+)$/.exec(comparator);
  const [op = "=", text] = [m[1], m[2]];
  if (text === "*" || text === "x") return true;
  const p = parse(text);
  const low = full(p);
  const c = cmp(version, low);
  switch (op) {
    case ">=": return c >= 0;
    case ">": return c > 0;
    case "<=": return c <= 0;
    case "<": return c < 0;
    case "^": {
      const high = low[0] > 0 ? [low[0] + 1, 0, 0] : low[1] > 0 ? [0, low[1] + 1, 0] : [0, 0, low[2] + 1];
      return c >= 0 && cmp(version, high) < 0;
    }
    case "~": return c >= 0 && cmp(version, p[1] === undefined ? [low[0] + 1, 0, 0] : [low[0], low[1] + 1, 0]) < 0;
    default: // "=" and a bare version, where missing parts match anything
      return p.every((part, i) => part === undefined || part === version[i]);
  }
}

function accepts(range, version) {
  const v = parse(version);
  return range.split("||").some((alternative) => {
    const parts = alternative.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, "$1").split(/\s+/).filter(Boolean);
    return parts.length === 0 || parts.every((part) => satisfies(v, part));
  });
}

const lock = JSON.parse(readFileSync(new URL("../package-lock.json", import.meta.url), "utf8"));
const refused = [];
for (const [path, entry] of Object.entries(lock.packages)) {
  const range = entry.engines?.node;
  if (typeof range !== "string") continue;
  const bad = oldest.filter((version) => !accepts(range, version));
  if (bad.length > 0) refused.push(`${path || "(this package)"} ${entry.version ?? ""} needs node "${range}": not ${bad.join(", ")}`);
}
if (refused.length > 0) {
  console.error(`check-engines: locked packages that refuse a Node the build accepts:\n  ${refused.join("\n  ")}`);
  process.exit(1);
}
console.log(`check-engines: every locked package runs on Node ${oldest.join(", ")}`);
