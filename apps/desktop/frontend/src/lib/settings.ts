import type { NetworkPrinter } from "./types";

export type Editable = {
  station_name: string;
  poll_interval_secs: number;
  log_level: string;
  network_printers: NetworkPrinter[];
};

export const LOG_LEVELS = ["error", "warn", "info", "debug", "trace"];

export function editableSettings(cfg: Record<string, unknown>): Editable {
  const printers = Array.isArray(cfg.network_printers) ? (cfg.network_printers as NetworkPrinter[]) : [];
  return {
    station_name: typeof cfg.station_name === "string" ? cfg.station_name : "",
    poll_interval_secs: typeof cfg.poll_interval_secs === "number" ? cfg.poll_interval_secs : 0,
    log_level: typeof cfg.log_level === "string" ? cfg.log_level : "info",
    network_printers: printers.map((p) => ({ name: p.name, host: p.host, port: p.port, kind: p.kind })),
  };
}

const whole = (n: number, lo: number, hi: number) => Number.isInteger(n) && n >= lo && n <= hi;

export function validateSettings(s: Editable): string | null {
  if (!s.station_name.trim()) return "Dê um nome para a estação.";
  if (!whole(s.poll_interval_secs, 1, 3600)) return "Polling entre 1 e 3600 segundos.";
  for (const p of s.network_printers) {
    if (!p.name.trim() || !p.host.trim()) return "Cada impressora de rede precisa de nome e IP.";
    if (!whole(p.port, 1, 65535)) return `Porta inválida em ${p.name}.`;
  }
  const names = s.network_printers.map((p) => p.name.trim().toLowerCase());
  if (new Set(names).size !== names.length) return "Duas impressoras de rede com o mesmo nome.";
  return null;
}

/** The ordinary number value of an input's text; an empty field gives 0. */
export const numberOf = (text: string) => Number(text);
