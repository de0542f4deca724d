import { describe, expect, it } from "vitest";
import { groupConsecutive, historyFilter, hourlyBuckets, jobInProgress, overallStatus, popoverSummary, printerStateLabel, splitTitle, testTarget } from "./status";
import type { HistoryEntry, LinkState, Printer, QueueItem, Status } from "./types";

const LINKED: LinkState = { linked: true, error: null, can_mutate: true };
const DOWN: LinkState = { linked: false, error: "x", can_mutate: true };
const p = (name: string, state: Printer["state"], extra: Partial<Printer> = {}): Printer => ({
  system_name: name,
  kind: "zpl",
  connection: "usb",
  state,
  default: false,
  ...extra,
});
const st = (state: Status["connection"]["state"], extra: Partial<Status> = {}, job: string | null = null): Status => ({
  connection: { state, since: "2026-12-16T10:00:00Z", last_error: null, current_job: job },
  paused: false,
  queue_len: 0,
  ...extra,
});

describe("overallStatus", () => {
  it.each<[string, LinkState, Status | null, Printer[] | null, string, string, string]>([
    ["not linked wins over stale data", DOWN, st("online"), [p("A", "error")], "Serviço parado", "error", "Sem serviço"],
    ["no status yet", LINKED, null, null, "Conectando", "neutral", "Conectando"],
    ["printer error outranks unauthorized", LINKED, st("unauthorized"), [p("A", "idle"), p("B", "error"), p("C", "error")], "B com erro", "error", "1 erro"],
    ["printer error outranks offline and pause", LINKED, st("offline", { paused: true }), [p("Z", "error")], "Z com erro", "error", "1 erro"],
    ["unauthorized", LINKED, st("unauthorized"), [], "Estação desconectada", "error", "Sem acesso"],
    ["offline", LINKED, st("offline", { paused: true }), [], "Sem conexão", "error", "Offline"],
    ["paused with a current job", LINKED, st("online", { paused: true }, "job-1"), [], "Impressão pausada", "neutral", "Pausado"],
    ["printing", LINKED, st("polling", {}, "job-1"), [], "Imprimindo", "brand", "Imprimindo"],
    ["polling", LINKED, st("polling"), [], "Online por polling", "warn", "Polling"],
    ["starting", LINKED, st("starting"), null, "Conectando", "neutral", "Conectando"],
    ["all fine", LINKED, st("online"), [p("A", "offline")], "Tudo certo", "ok", "Online"],
  ])("%s", (_, link, status, printers, title, tone, pill) => {
    expect(overallStatus(link, status, printers)).toEqual({ title, tone, pill });
  });
});

describe("printers", () => {
  it.each([
    ["printing", "Imprimindo", "brand"],
    ["error", "Com erro", "error"],
    ["offline", "Offline", "warn"],
    ["idle", "Pronta", "ok"],
    ["unknown", "Pronta", "ok"],
  ])("state %s is %s / %s", (state, text, tone) => expect(printerStateLabel(p("A", state as Printer["state"]))).toEqual({ text, tone }));

  it("the quick test goes to the default printer, else the first, else none", () => {
    expect(testTarget([p("A", "idle"), p("B", "idle", { default: true })])?.system_name).toBe("B");
    expect(testTarget([p("A", "idle"), p("B", "idle")])?.system_name).toBe("A");
    expect(testTarget([])).toBeNull();
  });
});

describe("popoverSummary", () => {
  const ps = [p("A", "idle"), p("B", "printing"), p("C", "offline")];
  it.each<[string, LinkState, string | null, Printer[], number, string]>([
    ["not linked", DOWN, "falha", ps, 3, "Abra o Diagnóstico ou peça ao administrador para iniciar o serviço OvraAgent."],
    ["a connection error replaces the summary", LINKED, "rede: tempo esgotado", ps, 2, "rede: tempo esgotado"],
    ["printers only", LINKED, null, ps, 0, "2 de 3 impressoras prontas"],
    ["one queued", LINKED, null, ps, 1, "2 de 3 impressoras prontas · 1 na fila"],
    ["no printers, several queued", LINKED, null, [], 4, "Sem impressoras · 4 na fila"],
  ])("%s", (_, link, err, printers, n, text) => expect(popoverSummary(link, err, printers, n)).toBe(text));
});

describe("jobInProgress", () => {
  const q = (id: string, state: QueueItem["state"]): QueueItem => ({
    job_id: id,
    printer: "A",
    format: "zpl",
    copies: 1,
    attempts: 2,
    received_at: "2026-12-16T10:00:00Z",
    state,
  });
  it("prefers a printing job over an earlier retrying one", () => expect(jobInProgress([q("r", "retrying"), q("p", "printing")])?.job_id).toBe("p"));
  it("shows a retrying job when nothing prints", () => expect(jobInProgress([q("w", "waiting"), q("r", "retrying")])?.job_id).toBe("r"));
  it("has none for waiting jobs", () => expect(jobInProgress([q("w", "waiting")])).toBeNull());
});

const entry = (id: string, outcome: HistoryEntry["outcome"], finished: string, extra: Partial<HistoryEntry> = {}): HistoryEntry => ({
  job_id: id,
  title: null,
  printer: "Zebra",
  outcome,
  attempts: 1,
  received_at: finished,
  finished_at: finished,
  ...extra,
});

describe("hourlyBuckets", () => {
  const now = Date.parse("2026-12-16T14:30:00-03:00");
  it("covers the last twelve local hours with the current one last", () => {
    const b = hourlyBuckets(
      [
        entry("a", "done", "2026-12-16T14:05:00-03:00"),
        entry("b", "done", "2026-12-16T14:59:59-03:00"),
        entry("c", "failed", "2026-12-16T09:10:00-03:00"),
        entry("d", "done", "2026-12-16T03:00:00-03:00"), // first bucket's start
        entry("e", "done", "2026-12-16T02:59:59-03:00"), // 12 hours ago: outside
        entry("f", "canceled", "2026-12-16T10:00:00-03:00"),
      ],
      now,
    );
    expect(b.map((x) => x.hour)).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]);
    expect(b[11]).toEqual({ hour: 14, done: 2, failed: false, current: true });
    expect(b[6]).toEqual({ hour: 9, done: 0, failed: true, current: false });
    expect(b[0].done).toBe(1);
    expect(b[7]).toEqual({ hour: 10, done: 0, failed: false, current: false });
  });
});

describe("history filter and groups", () => {
  const items = [
    entry("job-1", "done", "2026-12-16T10:00:00Z", { title: "OS 48213" }),
    entry("job-2", "failed", "2026-12-15T10:00:00Z", { printer: "HP Laser" }),
    entry("JOB-3", "done", "2026-12-16T09:00:00Z"),
  ];
  it.each<[string, "all" | "done" | "failed", string, string[]]>([
    ["everything", "all", "", ["job-1", "job-2", "JOB-3"]],
    ["done only", "done", "", ["job-1", "JOB-3"]],
    ["failed only", "failed", "  ", ["job-2"]],
    ["by title, any case", "all", "os 482", ["job-1"]],
    ["by job id, any case", "all", " job-3 ", ["JOB-3"]],
    ["by printer", "all", "laser", ["job-2"]],
    ["filter and search together", "done", "laser", []],
  ])("%s", (_, f, q, ids) => expect(historyFilter(items, f, q).map((e) => e.job_id)).toEqual(ids));

  it("interleaved days form a new group each time the day changes", () => {
    const g = groupConsecutive(["a", "a", "b", "a"], (x) => x);
    expect(g.map((x) => [x.label, x.items.length])).toEqual([
      ["a", 2],
      ["b", 1],
      ["a", 1],
    ]);
  });
});

describe("texts operators read", () => {
  it.each([
    ["OS 48213", "OS 48213", ""],
    ["Etiqueta de expedição do pedido — OS 48213", "Etiqueta de expedição do pedido", " — OS 48213"],
    ["job-12-7f3c9a2e-51d4-4b8e-9c61-0a8d2f6b1e94", "job-12-7f3c9a2e-51d4-4b8e-9c61-", "0a8d2f6b1e94"],
    ["Pedido 77 do cliente ABCDEFGHIJKLMNOP", "Pedido 77 do cliente ABCD", "EFGHIJKLMNOP"],
  ])("title %j keeps its end", (text, head, tail) => {
    expect(splitTitle(text)).toEqual({ head, tail });
    expect(splitTitle(text).head + splitTitle(text).tail).toBe(text);
  });
});
