import { describe, expect, it } from "vitest";
import { validateSettings, editableSettings, type Editable } from "./settings";
import { activeDeferral, checkLabel, diagnosisText, filterLog, logLevelOf, releaseNotes } from "./diagnosis";
import { codeKeys, hostOf, prepareDetail, sampleRequest, tokenHint, tokenUsable } from "./setup";
import { agentErrorText, FORBIDDEN_TEXT, UNAVAILABLE_TEXT } from "../shell/agent";
import { nextLink, INITIAL_LINK } from "../shell/hooks";

const base: Editable = {
  station_name: "Expedição",
  poll_interval_secs: 30,
  log_level: "info",
  network_printers: [{ name: "Zebra", host: "10.0.0.9", port: 9100, kind: "zpl" }],
};

describe("validateSettings", () => {
  it.each<[string, Partial<Editable>, string | null]>([
    ["valid", {}, null],
    ["blank name", { station_name: "   " }, "Dê um nome para a estação."],
    ["polling 0", { poll_interval_secs: 0 }, "Polling entre 1 e 3600 segundos."],
    ["polling 3601", { poll_interval_secs: 3601 }, "Polling entre 1 e 3600 segundos."],
    ["polling 1.5", { poll_interval_secs: 1.5 }, "Polling entre 1 e 3600 segundos."],
    ["polling NaN", { poll_interval_secs: Number.NaN }, "Polling entre 1 e 3600 segundos."],
    ["polling 1", { poll_interval_secs: 1 }, null],
    ["polling 3600", { poll_interval_secs: 3600 }, null],
    ["printer without host", { network_printers: [{ name: "Z", host: " ", port: 9100, kind: "zpl" }] }, "Cada impressora de rede precisa de nome e IP."],
    ["printer without name", { network_printers: [{ name: "", host: "h", port: 9100, kind: "zpl" }] }, "Cada impressora de rede precisa de nome e IP."],
    ["port 0", { network_printers: [{ name: "Zebra", host: "h", port: 0, kind: "zpl" }] }, "Porta inválida em Zebra."],
    ["port 70000", { network_printers: [{ name: "Zebra", host: "h", port: 70000, kind: "zpl" }] }, "Porta inválida em Zebra."],
    ["port 65535", { network_printers: [{ name: "Zebra", host: "h", port: 65535, kind: "zpl" }] }, null],
    [
      "duplicate names, case and spaces aside",
      {
        network_printers: [
          { name: "Zebra", host: "a", port: 9100, kind: "zpl" },
          { name: " zebra ", host: "b", port: 9100, kind: "zpl" },
        ],
      },
      "Duas impressoras de rede com o mesmo nome.",
    ],
    ["the name rule comes first", { station_name: "", poll_interval_secs: 0 }, "Dê um nome para a estação."],
  ])("%s", (_, patch, msg) => expect(validateSettings({ ...base, ...patch })).toBe(msg));

  it("editableSettings keeps only the editable fields", () => {
    const e = editableSettings({ ...base, api_url: "https://x", network_printers: [{ name: "Z", host: "h", port: 1, kind: "pdf", extra: 1 }] });
    expect(e).toEqual({ ...base, network_printers: [{ name: "Z", host: "h", port: 1, kind: "pdf" }] });
  });
});

describe("agentErrorText", () => {
  it.each<[string, unknown, string]>([
    ["forbidden", { code: "forbidden", message: "x" }, FORBIDDEN_TEXT],
    ["unavailable", { code: "unavailable", message: "interface local: recusada" }, UNAVAILABLE_TEXT],
    ["the agent's own message", { code: "already_printing", message: "o trabalho já está imprimindo e não pode ser descartado" }, "o trabalho já está imprimindo e não pode ser descartado"],
    ["a plain text", "a remoção foi cancelada na permissão de administrador", "a remoção foi cancelada na permissão de administrador"],
    ["an object without message", { code: "x" }, '{"code":"x"}'],
  ])("%s", (_, e, text) => expect(agentErrorText(e)).toBe(text));
});

describe("link state", () => {
  it("a lost link keeps the last known right; a new link takes its version's", () => {
    const up = nextLink(INITIAL_LINK, { linked: true, version: { can_mutate: true } });
    expect(up).toEqual({ linked: true, error: null, can_mutate: true });
    const down = nextLink(up, { linked: false, error: "interface local: recusada" });
    expect(down).toEqual({ linked: false, error: "interface local: recusada", can_mutate: true });
    expect(nextLink(down, { linked: true, version: { can_mutate: false } }).can_mutate).toBe(false);
  });
});

describe("diagnosis", () => {
  const report = {
    version: "0.3.15",
    os: "linux",
    checks: [
      { id: "config", status: "ok" as const, message: "ok" },
      { id: "token", status: "fail" as const, message: "sem token", hint: "pareie" },
    ],
    printers: [] as { system_name: string; kind: string; state: string }[],
  };
  it("diagnosisText without printers ends with impressoras: nenhuma", () => {
    expect(diagnosisText(report)).toBe("Ovra 0.3.15 · linux\n[ok] config: ok\n[fail] token: sem token (pareie)\nimpressoras: nenhuma");
  });
  it("diagnosisText lists printers", () => {
    const r = { ...report, checks: [], printers: [{ system_name: "A", kind: "zpl", state: "idle" }, { system_name: "B", kind: "pdf", state: "error" }] };
    expect(diagnosisText(r)).toBe("Ovra 0.3.15 · linux\nimpressoras: A (zpl, idle), B (pdf, error)");
  });
  it.each([
    ["2026 ERROR ovra: x", "error"],
    ["2026  WARN ovra: x", "warn"],
    ["WARNING: x", "info"],
    ["ERRORS x", "info"],
    ["error lower case", "info"],
    ["WARN and ERROR", "error"],
  ])("logLevelOf(%s) is %s", (line, level) => expect(logLevelOf(line)).toBe(level));
  it("the warn filter keeps warnings and errors", () => {
    const lines = ["a INFO", "b WARN", "c ERROR"];
    expect(filterLog(lines, "warn")).toEqual(["b WARN", "c ERROR"]);
    expect(filterLog(lines, "error")).toEqual(["c ERROR"]);
    expect(filterLog(lines, "all")).toEqual(lines);
  });
  it("labels unknown checks by their id", () => {
    expect(checkLabel("pdf_reader")).toBe("Leitor de PDF");
    expect(checkLabel("toString")).toBe("toString");
  });
  it("release notes drop bullets and blank lines", () => {
    expect(releaseNotes("- um\n*  dois\n\n • três \r\nquatro")).toEqual(["um", "dois", "três", "quatro"]);
    expect(releaseNotes(null)).toEqual([]);
  });
  it("a deferral in the past counts as none", () => {
    expect(activeDeferral(100, 200_000)).toBeNull();
    expect(activeDeferral(300, 200_000)).toBe(300);
    expect(activeDeferral(null, 0)).toBeNull();
  });
});

describe("setup", () => {
  it.each<[string, string | null, boolean]>([
    ["", null, false],
    ["  ovstn_abc  ", null, true],
    ["ovra_sk_123", "Isso é uma chave de API (ovra_sk_), usada pelos seus sistemas. Aqui vai o token da estação (ovstn_), que aparece ao criar a estação no painel.", false],
    ["abc", "O token da estação começa com ovstn_.", false],
  ])("token %j", (t, hint, usable) => {
    expect(tokenHint(t)).toBe(hint);
    expect(tokenUsable(t)).toBe(usable);
  });
  it("a code with a separator gives one key per letter or digit", () => expect(codeKeys("ABCD-EF")).toEqual(["A", "B", "C", "D", "E", "F"]));
  it.each([
    ["https://ovra.com.br/parear?c=1", "ovra.com.br"],
    ["https://painel.ovra.com.br:8443/x", "painel.ovra.com.br:8443"],
    ["não é endereço", "não é endereço"],
  ])("hostOf(%s)", (u, h) => expect(hostOf(u)).toBe(h));
  it("prepare names the user when the agent reports one", () => {
    expect(prepareDetail({ user: "maria" })).toBe("maria pode operar a bandeja sem elevar");
    expect(prepareDetail(null)).toBe("pronto");
    expect(prepareDetail({ user: 3 })).toBe("pronto");
  });
  it("the first-label sample is four lines with a Base64 ZPL label", () => {
    const lines = sampleRequest("https://api.ovra.com.br").split("\n");
    expect(lines).toHaveLength(4);
    expect(lines[0]).toBe("curl -X POST https://api.ovra.com.br/v1/jobs \\");
    expect(lines[1]).toBe('  -H "Authorization: Bearer ovra_sk_…" \\');
    expect(lines[2]).toBe('  -H "Content-Type: application/json" \\');
    const body = JSON.parse(lines[3].slice("  -d '".length, -1));
    expect(body).toMatchObject({ printer_id: "<id no painel>", format: "zpl" });
    expect(atob(body.content)).toBe("^XA^FO50,50^ADN,36,20^FDOvra^FS^XZ");
  });
});
