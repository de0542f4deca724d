// Answers of the fake bridge for a linked station with a few printers and jobs.
const MIN = 60_000;

export function iso(msAgo, now = Date.now()) {
  return new Date(now - msAgo).toISOString();
}

export const printers = [
  { system_name: "Zebra ZD220", kind: "zpl", connection: "usb", state: "idle", default: true, driver: "ZDesigner ZD220-203dpi" },
  { system_name: "HP LaserJet Expedição", kind: "pdf", connection: "spooler", state: "printing", default: false, driver: "HP Universal" },
  { system_name: "Zebra Rede", kind: "zpl", connection: "network", address: "10.0.0.9:9100", state: "offline", default: false },
];

export function status(over = {}, now = Date.now()) {
  return {
    connection: { state: "online", since: iso(42 * MIN, now), last_error: null, current_job: null },
    paused: false,
    queue_len: 2,
    update: { available: null, staged: false, applying: false, defer_until: null, notes: null, size: null, sha256: null, last_error: null },
    station_name: "Expedição 1",
    version: "0.3.15",
    api_url: "https://api.ovra.com.br",
    ...over,
  };
}

export function queue(now = Date.now()) {
  return [
    { job_id: "job-1", title: "OS 48213", printer: "Zebra ZD220", format: "zpl", copies: 1, attempts: 1, received_at: iso(3 * MIN, now), state: "printing" },
    {
      job_id: "job-2",
      title: null,
      printer: "HP LaserJet Expedição",
      format: "pdf",
      copies: 2,
      attempts: 3,
      received_at: iso(9 * MIN, now),
      state: "retrying",
      last_error: "impressora sem papel",
    },
    { job_id: "job-3", title: "NF 1020", printer: "Zebra ZD220", format: "zpl", copies: 1, attempts: 1, received_at: iso(1 * MIN, now), state: "undelivered" },
  ];
}

export function history(now = Date.now()) {
  const h = (id, title, outcome, minsAgo, extra = {}) => ({
    job_id: id,
    title,
    printer: "Zebra ZD220",
    outcome,
    attempts: 1,
    received_at: iso(minsAgo * MIN + 2400, now),
    finished_at: iso(minsAgo * MIN, now),
    ...extra,
  });
  return [
    h("job-10", "OS 48210", "done", 2),
    h("job-11", "OS 48211", "failed", 30, { message: "cabeça aberta" }),
    h("job-12", null, "done", 65, { printer: "HP LaserJet Expedição", attempts: 2 }),
    h("job-13", "Pedido 77", "canceled", 130),
    h("job-14", "Pedido 78", "discarded", 200),
    h("job-15", "OS 48100", "done", 26 * 60),
  ];
}

/** A morning hour in São Paulo, for tests whose days and hours must not depend on the run's time. */
export const MORNING = Date.parse("2026-12-16T09:40:00-03:00");

export function linked(over = {}, now = Date.now()) {
  return {
    agent_link: { ok: { linked: true, error: null, can_mutate: true } },
    "agent_call:status": { ok: status({}, now) },
    "agent_call:printers.list": { ok: { printers } },
    "agent_call:queue.list": { ok: { items: queue(now) } },
    "agent_call:history.list": { ok: { items: history(now) } },
    "app.version": { ok: "0.3.15" },
    "window.outer_position": { ok: { x: 1500, y: 400 } },
    "window.outer_size": { ok: { width: 340, height: 520 } },
    "window.scale_factor": { ok: 1 },
    "autostart.is_enabled": { ok: true },
    ...over,
  };
}

export const unavailable = { err: { code: "unavailable", message: "interface local: conexão recusada" } };

export function unlinked(over = {}) {
  return {
    ...linked(),
    agent_link: { ok: { linked: false, error: "interface local: conexão recusada", can_mutate: false } },
    "agent_call:status": unavailable,
    "agent_call:printers.list": unavailable,
    "agent_call:queue.list": unavailable,
    "agent_call:history.list": unavailable,
    "agent_call:config.get": unavailable,
    "agent_call:doctor.run": unavailable,
    "agent_call:logs.tail": unavailable,
    ...over,
  };
}

// A busy station as operators name things: long station, printer and job names, a dozen printers.
const LONG_TITLE = "Etiqueta de expedição do pedido do cliente Distribuidora Paulista de Autopeças — OS 48213";
export const WINDOWS = { main: { width: 1040, height: 700 }, mainSmallest: { width: 860, height: 560 }, setup: { width: 760, height: 540 } };

export function crowded(now = Date.now()) {
  const many = Array.from({ length: 12 }, (_, i) => ({
    system_name: `Impressora térmica da bancada de expedição do setor B número ${i + 1}`,
    kind: i % 3 === 2 ? "pdf" : "zpl",
    connection: i % 2 ? "network" : "usb",
    address: i % 2 ? `10.0.0.${i + 10}:9100` : undefined,
    state: ["idle", "printing", "error", "offline"][i % 4],
    default: i === 0,
    driver: "ZDesigner ZT410-203dpi com nome de driver bem comprido",
  }));
  const hist = history(now).map((e, i) => ({
    ...e,
    title: i === 2 ? null : `${LONG_TITLE.slice(0, -5)}${48210 + i}`,
    job_id: `${e.job_id}-7f3c9a2e-51d4-4b8e-9c61-0a8d2f6b1e94`,
    printer: many[i % many.length].system_name,
    message: e.outcome === "failed" ? "a impressora não respondeu na porta 9100 depois de três tentativas" : e.message,
  }));
  const q = queue(now).map((e, i) => ({
    ...e,
    title: `${LONG_TITLE.slice(0, -5)}${48300 + i}`,
    printer: many[i].system_name,
    ...(e.state === "undelivered" ? { last_error: "printer_offline: a impressora não respondeu na porta 9100" } : {}),
  }));
  const station = "Centro de distribuição Jundiaí — expedição noturna, bancada 14";
  const config = {
    api_url: "https://api.ovra.com.br",
    path: "/etc/ovra/config.toml",
    data_dir: "/var/lib/ovra",
    token: "ovstn_…abcd",
    token_source: "cofre",
    sumatra_path: null,
    station_name: station,
    poll_interval_secs: 30,
    log_level: "info",
    network_printers: many.filter((p) => p.address).map((p) => ({ name: p.system_name, host: p.address.split(":")[0], port: 9100, kind: p.kind })),
  };
  const report = {
    version: "0.3.15",
    os: "Debian GNU/Linux 12 (bookworm) x86_64, kernel 6.1.0-28-amd64",
    checks: [
      { id: "config", status: "ok", message: `/etc/ovra/config.toml (servidor https://api.ovra.com.br, estação ${station})` },
      { id: "printers", status: "warn", message: many.map((p) => p.system_name).join(", "), hint: "confira as impressoras offline" },
    ],
    printers: many.map((p) => ({ system_name: p.system_name, kind: p.kind, state: p.state })),
  };
  const logLine = `2026-12-16T09:40:00Z WARN ovra::worker: falha ao imprimir job_id=${hist[0].job_id} printer="${many[2].system_name}" error="a impressora não respondeu"`;
  return linked({
    "agent_call:status": { ok: status({ station_name: station }, now) },
    "agent_call:config.get": { ok: config },
    "agent_call:doctor.run": { ok: report },
    "agent_call:logs.tail": { ok: { lines: Array.from({ length: 40 }, () => logLine) } },
    "agent_call:printers.list": { ok: { printers: many } },
    "agent_call:queue.list": { ok: { items: q } },
    "agent_call:history.list": { ok: { items: hist } },
  }, now);
}
