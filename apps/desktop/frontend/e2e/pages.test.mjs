import { describe, test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, shot, emit, waitCall, waitText, textOf, calls, countCalls, waitCount, waitTextIs } from "./harness.mjs";
import { linked, unlinked, status } from "./fixtures.mjs";

const open = useBrowser({ before, after, afterEach });
const go = (p, page) => emit(p, "nav", page);

const report = {
  version: "0.3.15",
  os: "linux",
  checks: [
    { id: "config", status: "ok", message: "/etc/ovra/config.toml (servidor https://api.ovra.com.br)" },
    { id: "token", status: "fail", message: "sem token", hint: "pareie a estação" },
    { id: "clock", status: "warn", message: "relógio 3 s adiantado", hint: "ajuste o NTP" },
    { id: "extra", status: "ok", message: "algo novo" },
  ],
  printers: [],
};
const config = {
  api_url: "https://api.ovra.com.br",
  path: "/etc/ovra/config.toml",
  data_dir: "/var/lib/ovra",
  token: "ovstn_…abcd",
  token_source: "cofre",
  sumatra_path: null,
  station_name: "Expedição 1",
  poll_interval_secs: 30,
  log_level: "info",
  network_printers: [{ name: "Zebra Rede", host: "10.0.0.9", port: 9100, kind: "zpl" }],
};
const logs = { lines: ["10:00 INFO ovra: started", "10:01 WARN ovra: slow", "10:02 ERROR ovra: boom", "10:03 WARNING counts as info"] };
const withDiag = (over = {}) =>
  linked({ "agent_call:doctor.run": { ok: report }, "agent_call:config.get": { ok: config }, "agent_call:logs.tail": { ok: logs }, ...over });

describe("diagnostics page", () => {
  test("checks, details, log filter and the copied report", async () => {
    for (const scheme of ["light", "dark"]) {
      const p = await open({ responses: withDiag(), colorScheme: scheme });
      await go(p, "diagnostics");
      await waitText(p, "Agente 0.3.15 · linux");
      assert.equal(await p.locator(".check-row").count(), 4, "reduced motion reveals every check at once");
      assert.match(await textOf(p, ".checks"), /Token da estação sem token\s+pareie a estação/);
      assert.match(await textOf(p, ".checks"), /extra algo novo/);
      assert.match(await textOf(p, ".diag-left"), /Leitor de PDF\s+procurado automaticamente/);
      assert.deepEqual((await waitCall(p, "agent_call", "logs.tail"))[0].args.params, { lines: 400 });
      await shot(p, `panel-diagnostics-${scheme}`);
      await p.getByRole("button", { name: "Avisos" }).click();
      await waitCount(p, "[data-testid=log] > div", 2);
      await p.getByRole("button", { name: "Erros" }).click();
      await waitTextIs(p, "[data-testid=log]", "10:02 ERROR ovra: boom");
      await p.getByRole("button", { name: "Copiar relatório" }).click();
      await waitText(p, "Copiado");
    }
  });

  test("checks appear one by one with full motion", async () => {
    const p = await open({ responses: withDiag(), reducedMotion: "no-preference" });
    await go(p, "diagnostics");
    await p.locator(".check-row").first().waitFor();
    assert.ok((await p.locator(".check-row").count()) < 4);
    await p.waitForFunction(() => document.querySelectorAll(".check-row").length === 4);
  });

  test("without the service: the start hint, and no log or details; a new link runs again", async () => {
    const p = await open({ responses: unlinked() });
    await go(p, "diagnostics");
    await waitText(p, "O serviço OvraAgent não está respondendo.");
    await waitText(p, "rode sudo systemctl start OvraAgent");
    await waitText(p, "interface local: conexão recusada");
    const left = await p.locator(".diag-left").innerText();
    assert.equal(left.match(/respond/g).length, 1, `the page says once that the service does not answer: ${left}`);
    await waitText(p, "Nada para mostrar.");
    assert.equal(await p.getByText("Detalhes técnicos").count(), 0);
    assert.ok(await p.getByRole("button", { name: "Copiar relatório" }).isDisabled());
    await shot(p, "panel-diagnostics-unlinked");
    const before = await countCalls(p, "agent_call", "doctor.run");
    await emit(p, "agent:link", { linked: true, version: { can_mutate: true } });
    await p.waitForFunction((n) => window.__calls.filter((c) => c.args?.method === "doctor.run").length > n, before);
  });
});

describe("about page", () => {
  const upd = (over) => ({ available: "0.4.0", staged: true, applying: false, defer_until: null, notes: "- Fila mais rápida", size: 1572864, sha256: "abcdef0123456789", last_error: null, ...over });

  test("a staged update waits for the queue; tonight and now send their deferrals", async () => {
    const now = Date.parse("2026-12-16T14:30:00-03:00");
    const p = await open({ responses: linked({ "agent_call:status": { ok: status({ update: upd() }) } }), clock: now });
    await go(p, "about");
    await waitText(p, "Nova versão pronta para instalar");
    const card = await textOf(p, "[data-testid=update-card]");
    assert.match(card, /Baixado · 1,5 MB/);
    assert.match(card, /sha256\s+abcd…6789/);
    assert.match(card, /Espera a fila esvaziar \(2 trabalhos\) e reinicia em poucos segundos/);
    await p.waitForFunction(() => /App da bandeja\s*0\.3\.15\s*Serviço\s*0\.3\.15/.test(document.querySelector(".about .kv")?.textContent ?? ""));
    await shot(p, "panel-about-staged");
    await p.getByRole("button", { name: "Esta noite, 02:00" }).click();
    await p.getByRole("button", { name: "Atualizar agora" }).click();
    await p.waitForFunction(() => window.__calls.filter((c) => c.args?.method === "update.defer").length === 2);
    const defers = (await calls(p)).filter((c) => c.args?.method === "update.defer").map((c) => c.args.params);
    assert.deepEqual(defers, [{ until_unix: Date.parse("2026-12-17T02:00:00-03:00") / 1000 }, { until_unix: null }]);
    await p.getByRole("button", { name: "Abrir painel na web" }).click();
    await p.getByRole("button", { name: "Fechar ícone" }).click();
    await waitCall(p, "quit");
    await waitCall(p, "open_panel");
  });

  test("a past deferral counts as none; a future one is shown; errors and no rights", async () => {
    const now = Date.parse("2026-12-16T14:30:00-03:00");
    const p = await open({
      responses: linked({ "agent_call:status": { ok: status({ update: upd({ staged: false, defer_until: now / 1000 - 60 }) }) } }),
      clock: now,
    });
    await go(p, "about");
    await waitText(p, "Baixando e conferindo a assinatura…");
    assert.ok(await p.getByRole("button", { name: "Atualizar agora" }).isDisabled());
    const q = await open({
      responses: linked({
        agent_link: { ok: { linked: true, error: null, can_mutate: false } },
        "agent_call:status": { ok: status({ queue_len: 0, update: upd({ staged: false, defer_until: now / 1000 + 3600 * 12, last_error: "assinatura inválida" }) }) },
      }),
      clock: now,
    });
    await go(q, "about");
    await waitText(q, "Agendada para qui., 02:30");
    await waitText(q, "assinatura inválida");
    assert.ok(await q.getByRole("button", { name: "Esta noite, 02:00" }).isDisabled());
    const r = await open({ responses: linked({ "agent_call:status": { ok: status({ queue_len: 0 }) } }) });
    await go(r, "about");
    await waitText(r, "Agente em dia. O serviço confere versões novas de tempos em tempos.");
  });
});

describe("settings page", () => {
  test("validation, undo, save and the agent's refusal", async () => {
    const p = await open({
      responses: withDiag({
        "agent_call:config.set": [{ err: { code: "invalid_config", message: "log_level inválido" } }, { ok: {} }],
      }),
    });
    await go(p, "settings");
    const name = p.getByLabel("Nome da estação");
    await name.waitFor();
    assert.equal(await p.locator(".savebar").count(), 0);
    await name.fill("");
    await waitText(p, "Dê um nome para a estação.");
    assert.ok(await p.getByRole("button", { name: "Salvar" }).isDisabled());
    assert.ok(await p.getByRole("button", { name: "Instalar no CUPS" }).isDisabled());
    await shot(p, "panel-settings-invalid");
    await p.getByRole("button", { name: "Desfazer" }).click();
    await p.locator(".savebar").waitFor({ state: "detached" });
    assert.equal(await name.inputValue(), "Expedição 1");

    for (const [v, msg] of [["0", "Polling entre 1 e 3600 segundos."], ["3601", "Polling entre 1 e 3600 segundos."], ["1.5", "Polling entre 1 e 3600 segundos."], ["3600", "Alterações não salvas"]]) {
      await p.getByLabel("Intervalo do polling (s)").fill(v);
      await waitTextIs(p, "[data-testid=savebar-text]", msg);
    }
    await p.getByLabel("Nome", { exact: true }).fill(" zebra rede ");
    await p.getByLabel("IP").fill("10.0.0.10");
    await p.getByRole("button", { name: "Adicionar" }).click();
    await waitTextIs(p, "[data-testid=savebar-text]", "Duas impressoras de rede com o mesmo nome.");
    await p.getByRole("button", { name: "Remover zebra rede", exact: true }).click();
    await p.getByLabel("Nome", { exact: true }).fill("Zebra 2");
    await p.getByLabel("IP").fill("10.0.0.11");
    await p.getByLabel("Porta").fill("70000");
    await p.getByRole("button", { name: "Adicionar" }).click();
    await waitTextIs(p, "[data-testid=savebar-text]", "Porta inválida em Zebra 2.");
    await p.getByRole("button", { name: "Remover Zebra 2", exact: true }).click();
    await p.getByLabel("Nível de log").selectOption("debug");

    await p.getByRole("button", { name: "Salvar" }).click();
    await waitText(p, "log_level inválido");
    await p.getByRole("button", { name: "Salvar" }).click();
    await waitText(p, "Salvo. O serviço reiniciou com a configuração nova.");
    const sets = (await calls(p)).filter((c) => c.args?.method === "config.set").map((c) => c.args.params);
    assert.deepEqual(sets[1], {
      station_name: "Expedição 1",
      poll_interval_secs: 3600,
      log_level: "debug",
      network_printers: [{ name: "Zebra Rede", host: "10.0.0.9", port: 9100, kind: "zpl" }],
    });
  });

  test("install a configured printer, reconnect, autostart and read-only mode", async () => {
    const p = await open({ responses: withDiag({ "autostart.is_enabled": { ok: true } }) });
    await go(p, "settings");
    await p.getByRole("button", { name: "Instalar no CUPS" }).click();
    assert.deepEqual((await waitCall(p, "agent_call", "printers.install"))[0].args.params, { name: "Zebra Rede", host: "10.0.0.9", port: 9100, kind: "zpl" });
    await waitText(p, "Salvo. O serviço reiniciou com a configuração nova.");
    await p.getByRole("button", { name: "Reconectar agora" }).click();
    await waitCall(p, "agent_call", "reconnect");
    const sw = p.getByRole("switch", { name: "Abrir o Ovra ao entrar na sessão" });
    await p.waitForFunction(() => document.querySelector("[role=switch]")?.getAttribute("aria-checked") === "true");
    await sw.click();
    await waitCall(p, "autostart.disable");
    await p.waitForFunction(() => document.querySelector("[role=switch]")?.getAttribute("aria-checked") === "false");

    const q = await open({
      responses: withDiag({ agent_link: { ok: { linked: true, error: null, can_mutate: false } }, "autostart.is_enabled": { err: "sem autostart" } }),
    });
    await go(q, "settings");
    await waitText(q, 'Só leitura: para mudar, seu usuário precisa estar no grupo "ovra-operadores".');
    assert.ok(await q.getByLabel("Nome da estação").isDisabled());
    assert.ok(await q.getByRole("switch").isDisabled());
    assert.equal(await q.getByRole("button", { name: "Adicionar" }).count(), 0);
    await shot(q, "panel-settings-readonly");
    const r = await open({ responses: unlinked() });
    await go(r, "settings");
    await waitText(r, "O serviço Ovra não respondeu.");
  });
});

describe("remove page", () => {
  test("disconnects, then uninstalls; a refusal stops and shows the text", async () => {
    const p = await open({ responses: linked({ uninstall: { err: "a remoção foi cancelada na permissão de administrador" } }) });
    await go(p, "remove");
    await waitText(p, "3 trabalhos ainda na fila local:");
    assert.match(await textOf(p, ".remove .banner"), /OS 48213, job-2, NF 1020\./);
    await shot(p, "panel-remove");
    await p.getByRole("button", { name: "Remover desta bancada" }).click();
    await waitText(p, "a remoção foi cancelada na permissão de administrador");
    const seq = (await calls(p)).filter((c) => c.cmd === "uninstall" || c.args?.method === "station.disconnect").map((c) => c.cmd === "uninstall" ? c.args : c.args.method);
    assert.deepEqual(seq, ["station.disconnect", { purge: true }]);
    await p.getByLabel(/Desconectar a estação da conta/).uncheck();
    await p.getByLabel(/Manter fila e logs/).check();
    await p.getByRole("button", { name: "Remover desta bancada" }).click();
    await p.waitForFunction(() => window.__calls.filter((c) => c.cmd === "uninstall").length === 2);
    assert.equal(await countCalls(p, "agent_call", "station.disconnect"), 1);
    assert.deepEqual((await calls(p)).filter((c) => c.cmd === "uninstall")[1].args, { purge: false });
  });

  test("a refused disconnection stops before the uninstaller; without the link it is skipped", async () => {
    const p = await open({ responses: linked({ "agent_call:station.disconnect": { err: { code: "forbidden", message: "x" } } }) });
    await go(p, "remove");
    await p.getByRole("button", { name: "Remover desta bancada" }).click();
    await waitText(p, "Sem permissão.");
    assert.equal(await countCalls(p, "uninstall"), 0);
    const q = await open({ responses: unlinked() });
    await go(q, "remove");
    await waitText(q, "esta estação");
    await q.getByRole("button", { name: "Remover desta bancada" }).click();
    await waitCall(q, "uninstall");
    assert.equal(await countCalls(q, "agent_call", "station.disconnect"), 0);
  });
});
