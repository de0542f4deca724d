import type { DoctorReport } from "./types";

export const CHECK_LABELS: Record<string, string> = {
  config: "Configuração",
  token: "Token da estação",
  queue: "Pasta da fila",
  logs: "Pasta de logs",
  api: "Servidor",
  websocket: "WebSocket",
  clock: "Relógio",
  printers: "Impressoras",
  pdf_reader: "Leitor de PDF",
};

export const checkLabel = (id: string) => (Object.hasOwn(CHECK_LABELS, id) ? CHECK_LABELS[id] : id);

export function diagnosisText(r: DoctorReport): string {
  const lines = [`Ovra ${r.version} · ${r.os}`];
  for (const c of r.checks) lines.push(`[${c.status}] ${c.id}: ${c.message}${c.hint ? ` (${c.hint})` : ""}`);
  const printers = (r.printers ?? []).map((p) => `${p.system_name} (${p.kind}, ${p.state})`).join(", ");
  lines.push(`impressoras: ${printers || "nenhuma"}`);
  return lines.join("\n");
}

export type LogLevel = "error" | "warn" | "info";

export function logLevelOf(line: string): LogLevel {
  if (/\bERROR\b/.test(line)) return "error";
  if (/\bWARN\b/.test(line)) return "warn";
  return "info";
}

export function filterLog(lines: string[], filter: "all" | "warn" | "error"): string[] {
  if (filter === "all") return lines;
  if (filter === "error") return lines.filter((l) => logLevelOf(l) === "error");
  return lines.filter((l) => logLevelOf(l) !== "info");
}

/** Release notes: one per line, bullet marks and blank lines dropped. */
export function releaseNotes(notes: string | null | undefined): string[] {
  return (notes ?? "")
    .split(/\r?\n/)
    .map((l) => l.replace(/^\s*[-*•]\s*/, "").trim())
    .filter((l) => l.length > 0);
}

/** A deferral counts only while it lies in the future. */
export const activeDeferral = (deferUntil: number | null | undefined, now = Date.now()) =>
  typeof deferUntil === "number" && deferUntil * 1000 > now ? deferUntil : null;
