import type { HistoryEntry, LinkState, Outcome, Printer, QueueItem, Status, Tone } from "./types";

export type Overall = { title: string; tone: Tone; pill: string };

export function overallStatus(link: LinkState, status: Status | null, printers: Printer[] | null): Overall {
  if (!link.linked) return { title: "Serviço parado", tone: "error", pill: "Sem serviço" };
  if (!status) return { title: "Conectando", tone: "neutral", pill: "Conectando" };
  const broken = (printers ?? []).find((p) => p.state === "error");
  if (broken) return { title: `${broken.system_name} com erro`, tone: "error", pill: "1 erro" };
  const c = status.connection;
  if (c.state === "unauthorized") return { title: "Estação desconectada", tone: "error", pill: "Sem acesso" };
  if (c.state === "offline") return { title: "Sem conexão", tone: "error", pill: "Offline" };
  if (status.paused) return { title: "Impressão pausada", tone: "neutral", pill: "Pausado" };
  if (c.current_job) return { title: "Imprimindo", tone: "brand", pill: "Imprimindo" };
  if (c.state === "polling") return { title: "Online por polling", tone: "warn", pill: "Polling" };
  if (c.state === "starting") return { title: "Conectando", tone: "neutral", pill: "Conectando" };
  return { title: "Tudo certo", tone: "ok", pill: "Online" };
}

export function printerStateLabel(p: Printer): { text: string; tone: Tone } {
  switch (p.state) {
    case "printing":
      return { text: "Imprimindo", tone: "brand" };
    case "error":
      return { text: "Com erro", tone: "error" };
    case "offline":
      return { text: "Offline", tone: "warn" };
    default:
      return { text: "Pronta", tone: "ok" };
  }
}

export const isReady = (p: Printer) => p.state === "idle" || p.state === "printing";

export function popoverSummary(
  link: LinkState,
  lastError: string | null | undefined,
  printers: Printer[],
  queued: number,
): string {
  if (!link.linked) return "Abra o Diagnóstico ou peça ao administrador para iniciar o serviço OvraAgent.";
  if (lastError) return lastError;
  const parts = [
    printers.length
      ? `${printers.filter(isReady).length} de ${printers.length} impressoras prontas`
      : "Sem impressoras",
  ];
  if (queued > 0) parts.push(queued === 1 ? "1 na fila" : `${queued} na fila`);
  return parts.join(" · ");
}

/** The printer the quick test goes to: the default one, else the first. */
export const testTarget = (printers: Printer[]) => printers.find((p) => p.default) ?? printers[0] ?? null;

/** The job in progress: the first printing item, else the first retrying one. */
export const jobInProgress = (items: QueueItem[]) =>
  items.find((i) => i.state === "printing") ?? items.find((i) => i.state === "retrying") ?? null;

export function connectionTitle(link: LinkState, status: Status | null): string {
  if (!link.linked) return "Serviço parado";
  switch (status?.connection.state) {
    case "online":
      return "WebSocket ativo";
    case "polling":
      return "Por polling";
    case "starting":
      return "Conectando";
    default:
      return "Sem conexão";
  }
}

export function connectionTone(link: LinkState, status: Status | null): Tone {
  const s = status?.connection.state;
  if (!link.linked || s === "offline" || s === "unauthorized") return "error";
  if (s === "polling") return "warn";
  if (s === "online") return "ok";
  return "neutral";
}

export function connectionTileValue(link: LinkState, status: Status | null): string {
  if (!link.linked) return "Parado";
  switch (status?.connection.state) {
    case "online":
      return "Online";
    case "polling":
      return "Polling";
    case "starting":
      return "Conectando";
    default:
      return "Offline";
  }
}

export const OUTCOME_ACTIVITY: Record<Outcome, { text: string; color: string }> = {
  done: { text: "impresso", color: "var(--ok)" },
  failed: { text: "falhou", color: "var(--error)" },
  canceled: { text: "cancelado pela API", color: "var(--neutral)" },
  discarded: { text: "descartado na estação", color: "var(--neutral)" },
};

export const OUTCOME_LABEL: Record<Outcome, { text: string; tone: Tone }> = {
  done: { text: "Impresso", tone: "ok" },
  failed: { text: "Falhou", tone: "error" },
  canceled: { text: "Cancelado", tone: "neutral" },
  discarded: { text: "Descartado", tone: "neutral" },
};

export const QUEUE_STATE: Record<QueueItem["state"], { text: string; tone: Tone }> = {
  printing: { text: "Imprimindo", tone: "brand" },
  waiting: { text: "Aguardando", tone: "neutral" },
  retrying: { text: "Falhou, vai tentar de novo", tone: "error" },
  undelivered: { text: "Impresso, aviso pendente", tone: "warn" },
};

export type HourBucket = { hour: number; done: number; failed: boolean; current: boolean };

export function hourlyBuckets(history: HistoryEntry[], now = Date.now()): HourBucket[] {
  const h0 = new Date(now);
  h0.setMinutes(0, 0, 0);
  const buckets: HourBucket[] = [];
  for (let r = 0; r < 12; r++) {
    const start = h0.getTime() - (11 - r) * 3_600_000;
    const end = start + 3_600_000;
    let done = 0;
    let failed = false;
    for (const e of history) {
      const t = new Date(e.finished_at).getTime();
      if (t < start || t >= end) continue;
      if (e.outcome === "done") done++;
      if (e.outcome === "failed") failed = true;
    }
    buckets.push({ hour: new Date(start).getHours(), done, failed, current: r === 11 });
  }
  return buckets;
}

export function historyFilter(
  items: HistoryEntry[],
  filter: "all" | "done" | "failed",
  search: string,
): HistoryEntry[] {
  const q = search.trim().toLowerCase();
  return items.filter((e) => {
    if (filter !== "all" && e.outcome !== filter) return false;
    if (!q) return true;
    return `${e.title ?? ""} ${e.job_id} ${e.printer}`.toLowerCase().includes(q);
  });
}

/** Consecutive entries with the same label share one group. */
export function groupConsecutive<T>(items: T[], label: (t: T) => string): { label: string; items: T[] }[] {
  const groups: { label: string; items: T[] }[] = [];
  for (const it of items) {
    const l = label(it);
    const last = groups[groups.length - 1];
    if (last && last.label === l) last.items.push(it);
    else groups.push({ label: l, items: [it] });
  }
  return groups;
}

/**
 * Splits a job title so that its end, the part that tells one job from the next ("OS 48213"),
 * stays in view while the start gives way. The tail starts at a word when one begins in the
 * last `tail` characters; short titles are not split.
 */
export function splitTitle(text: string, tail = 12): { head: string; tail: string } {
  if (text.length <= tail + 4) return { head: text, tail: "" };
  let at = text.length - tail;
  const space = text.indexOf(" ", at);
  if (space > 0 && space < text.length - 1) at = space;
  return { head: text.slice(0, at), tail: text.slice(at) };
}
