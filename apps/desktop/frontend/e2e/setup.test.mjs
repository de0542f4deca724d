import { describe, test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, shot, emit, waitCall, waitText, textOf, calls, countCalls, setResponse, release, still } from "./harness.mjs";
import { linked, unlinked, printers, WINDOWS } from "./fixtures.mjs";

const open = useBrowser({ before, after, afterEach });

const info = (over = {}) => ({ hostname: "bancada-3", version: "0.3.15", agent: "/usr/lib/ovra/ovra-agent", service_installed: false, paired: false, server: null, ...over });
const ok = (output = "", json = null) => ({ ok: { ok: true, output, error: null, json } });
const fail = (error) => ({ ok: { ok: false, output: "", error, json: null } });
const wizard = (over = {}, extra = {}) =>
  open({ view: "setup", ...WINDOWS.setup, responses: linked({ setup_info: { ok: info() }, setup_step: ok("ovra-agent 0.3.15\n"), ...over }), ...extra });
const steps = async (p) => (await calls(p)).filter((c) => c.cmd === "setup_step").map((c) => c.args.step);

async function toStep(p, index) {
  await p.getByRole("button", { name: "Começar" }).click();
  if (index === 0) return;
  await p.getByRole("switch").click();
  await p.getByRole("button", { name: "Continuar" }).click();
  if (index === 1) return;
  await p.getByRole("button", { name: "Preparar" }).click();
  await p.getByRole("button", { name: "Continuar" }).click();
}

const codeEvent = (secs = 600, now = Date.now()) => ({
  event: "code",
  code: "ABCD-EF",
  verify_url: "https://ovra.com.br/parear?c=ABCDEF",
  expires_at: new Date(now + secs * 1000).toISOString(),
});

describe("setup wizard", () => {
  test("from the welcome screen to the first label, always light", async () => {
    const p = await wizard(
      {
        setup_step: [ok(" ovra-agent 0.3.15 \n"), ok("…\n", { user: "maria" }), ok("serviço iniciado\n")],
      },
      { colorScheme: "dark" },
    );
    await waitText(p, "Instalador · versão 0.3.15");
    assert.ok(await p.evaluate(() => document.body.classList.contains("setup-view")));
    assert.equal(await p.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(255, 255, 255)");
    await shot(p, "setup-welcome");
    await p.getByRole("button", { name: "Começar" }).click();

    await waitText(p, "O combinado, em três linhas");
    const cont = p.getByRole("button", { name: "Continuar" });
    assert.ok(await cont.isDisabled());
    await p.getByRole("switch").click();
    await shot(p, "setup-terms");
    await cont.click();

    await waitText(p, "Preparar este computador");
    await p.getByRole("button", { name: "Preparar" }).click();
    await waitText(p, "maria pode operar a bandeja sem elevar");
    await waitText(p, "ovra-agent 0.3.15");
    await shot(p, "setup-prepare");
    assert.deepEqual(await steps(p), ["version", "prepare"]);
    await p.getByRole("button", { name: "Continuar" }).click();

    await waitText(p, "Conectar à sua conta");
    assert.equal(await p.getByLabel("Nome desta estação").inputValue(), "bancada-3");
    await p.getByRole("button", { name: "Gerar código" }).click();
    assert.deepEqual((await waitCall(p, "setup_pair"))[0].args, { name: "bancada-3" });
    await emit(p, "setup:pair", codeEvent());
    await waitText(p, "Confirme no navegador");
    assert.deepEqual((await waitCall(p, "setup_open_link"))[0].args, { url: "https://ovra.com.br/parear?c=ABCDEF" });
    assert.equal(await p.locator(".key").count(), 6);
    assert.equal(await p.locator(".key.gap").innerText(), "E");
    assert.equal(await p.getByRole("img", { name: "Código de pareamento ABCD-EF" }).count(), 1);
    assert.match(await textOf(p, ".s-lead"), /Abrimos ovra\.com\.br\/parear\./);
    assert.ok(await p.getByRole("button", { name: "Continuar" }).isDisabled());
    await shot(p, "setup-pairing-code");
    await emit(p, "setup:pair", { event: "approved", station_name: "Expedição 1", station_id: "st_1" });
    await waitText(p, "Estação pareada e token guardado no cofre deste computador.");
    await waitText(p, "serviço iniciado");
    assert.equal(await textOf(p, ".success-name"), "Expedição 1");
    await shot(p, "setup-paired");
    await p.getByRole("button", { name: "Continuar" }).click();

    await waitText(p, "Suas impressoras");
    await p.locator(".s-printer", { hasText: "Zebra ZD220" }).getByRole("button", { name: "Testar" }).click();
    assert.deepEqual((await waitCall(p, "agent_call", "printers.test"))[0].args.params, { printer: "Zebra ZD220" });
    await waitText(p, "Saiu certinho?");
    await p.getByRole("button", { name: "Sim" }).click();
    await waitText(p, "Testada");
    await shot(p, "setup-printers");
    await p.getByRole("button", { name: "Continuar" }).click();

    await waitText(p, "Pronto para imprimir");
    assert.match(await textOf(p, "[data-testid=sample]"), /^curl -X POST https:\/\/api\.ovra\.com\.br\/v1\/jobs \\/);
    assert.match(await textOf(p, ".finish-kv"), /Expedição 1/);
    await still(p, ".finish-kv");
    assert.ok(await p.evaluate(() => document.querySelector(".finish-kv").getBoundingClientRect().bottom <= innerHeight));
    await shot(p, "setup-finish");
    await p.getByRole("button", { name: "Abrir Ovra" }).click();
    await waitCall(p, "setup_finish");
    assert.deepEqual(await steps(p), ["version", "prepare", "install"]);
    assert.deepEqual(p.errors, []);
  });

  test("a failed preparation stops there and resumes from the failed task", async () => {
    const p = await wizard({ setup_step: [ok(""), fail("grupo não criado: groupadd saiu com 9"), ok("", null)] });
    await toStep(p, 1);
    await p.getByRole("button", { name: "Preparar" }).click();
    await waitText(p, "grupo não criado: groupadd saiu com 9");
    await waitText(p, "/usr/lib/ovra/ovra-agent");
    await shot(p, "setup-prepare-failed");
    await p.getByRole("button", { name: "Tentar de novo" }).click();
    await waitText(p, "pronto");
    assert.deepEqual(await steps(p), ["version", "prepare", "prepare"]);
  });

  test("a pairing error returns to the name; leaving the step cancels the run", async () => {
    const p = await wizard();
    await toStep(p, 2);
    await p.getByRole("button", { name: "Gerar código" }).click();
    await emit(p, "setup:pair", codeEvent());
    await waitText(p, "Confirme no navegador");
    await emit(p, "setup:pair", { event: "error", message: "código expirado" });
    await waitText(p, "Conectar à sua conta");
    await waitText(p, "código expirado");
    await shot(p, "setup-pairing-error");
    await p.getByRole("button", { name: "Voltar" }).click();
    await waitText(p, "Preparar este computador");
    await waitCall(p, "setup_pair_cancel");
  });

  test("the countdown stops at 0:00 and the step keeps waiting", async () => {
    const start = Date.parse("2026-12-16T14:30:00-03:00");
    const p = await wizard({}, { clock: start });
    await toStep(p, 2);
    await p.getByRole("button", { name: "Gerar código" }).click();
    await waitCall(p, "setup_pair");
    // hold the page's clock still, at a time no slow machine reaches first, so the countdown
    // reads exactly what the code allows
    const t0 = start + 3_600_000;
    await p.clock.pauseAt(t0);
    await emit(p, "setup:pair", codeEvent(65, t0));
    await p.getByText("expira em 1:05").waitFor();
    await p.clock.runFor(64_000);
    await p.getByText("expira em 0:01").waitFor();
    await p.clock.runFor(10_000);
    await p.getByText("expira em 0:00").waitFor();
    await waitText(p, "Confirme no navegador");
  });

  test("already paired: keep and continue, or pair again", async () => {
    const p = await wizard({ setup_info: { ok: info({ paired: true, server: "https://api.exemplo.test", service_installed: true }) } });
    await p.getByRole("button", { name: "Começar" }).click();
    await p.getByRole("switch").click();
    await p.getByRole("button", { name: "Continuar" }).click();
    await waitText(p, "O serviço OvraAgent já existe nesta máquina");
    await p.getByRole("button", { name: "Preparar" }).click();
    await p.getByRole("button", { name: "Continuar" }).click();
    await waitText(p, "Esta bancada já está conectada");
    await waitText(p, "Já pareada com https://api.exemplo.test.");
    await shot(p, "setup-already-paired");
    await p.getByRole("button", { name: "Parear de novo" }).click();
    await waitText(p, "Conectar à sua conta");
    await p.getByRole("button", { name: "Voltar" }).click();
    // every step starts over when entered again
    await p.getByRole("button", { name: "Preparar" }).click();
    await p.getByRole("button", { name: "Continuar" }).click();
    await p.getByRole("button", { name: "Manter e continuar" }).click();
    await waitText(p, "ovra-agent 0.3.15");
    await p.getByRole("button", { name: "Continuar" }).click();
    await waitText(p, "Suas impressoras");
  });

  test("a failed service start offers another try", async () => {
    const p = await wizard({ setup_step: [ok("v"), ok("p"), fail("systemctl start falhou"), ok("ativo")] });
    await toStep(p, 2);
    await p.getByRole("button", { name: "Gerar código" }).click();
    await emit(p, "setup:pair", { event: "approved", station_name: "Caixa 2" });
    await waitText(p, "systemctl start falhou");
    await p.getByRole("button", { name: "Tentar de novo" }).click();
    await waitText(p, "ativo");
    assert.ok(await p.getByRole("button", { name: "Continuar" }).isEnabled());
  });

  test("the token path: hints, cancel before the token, refusal, how-to dialog", async () => {
    const p = await wizard({ setup_token: [fail(null), ok("pareado")] });
    await toStep(p, 2);
    await p.getByRole("button", { name: "Prefiro colar um token" }).click();
    const field = p.getByLabel("Token da estação");
    const use = p.getByRole("button", { name: "Usar token" });
    await field.fill("ovra_sk_live");
    await waitText(p, "Isso é uma chave de API (ovra_sk_)");
    assert.ok(await use.isDisabled());
    await field.fill("abc");
    await waitText(p, "O token da estação começa com ovstn_.");
    await field.fill("  ovstn_abc123  ");
    assert.ok(await use.isEnabled());
    await use.click();
    await waitText(p, "token recusado");
    const seq = (await calls(p)).filter((c) => c.cmd.startsWith("setup_pair_cancel") || c.cmd === "setup_token");
    assert.deepEqual(seq.map((c) => c.cmd), ["setup_pair_cancel", "setup_token"]);
    assert.deepEqual(seq[1].args, { token: "  ovstn_abc123  ", name: "bancada-3" });
    await use.click();
    await waitText(p, "Conectado");
    await waitText(p, "Estação pareada e token guardado no cofre deste computador.");

    const q = await wizard();
    await toStep(q, 2);
    await q.getByRole("button", { name: "Prefiro colar um token" }).click();
    await q.getByRole("button", { name: "Ver como pegar no painel" }).click();
    await q.getByRole("dialog", { name: "Como pegar o token" }).waitFor();
    assert.equal(await q.locator(".howto-steps li").count(), 6);
    await still(q, ".modal-layer");
    const fold = await q.evaluate(() => {
      const card = document.querySelector(".modal-card");
      const low = Math.max(...[...document.querySelectorAll(".howto-steps li")].map((li) => li.getBoundingClientRect().bottom));
      return { low, height: innerHeight, scrolls: card.scrollHeight > card.clientHeight, video: document.querySelector("video").getBoundingClientRect().height };
    });
    assert.ok(fold.low <= fold.height && !fold.scrolls, `every step shows without scrolling: ${JSON.stringify(fold)}`);
    assert.ok(fold.video >= 200, `the video stays watchable: ${fold.video}`);
    const video = await q.locator("video").evaluate((v) => ({ muted: v.muted, loop: v.loop, controls: v.controls, src: v.getAttribute("src") }));
    assert.deepEqual({ ...video, src: /\/assets\/token-howto-.*\.webm$/.test(video.src) }, { muted: true, loop: true, controls: true, src: true });
    await shot(q, "setup-howto");
    await q.keyboard.press("Escape");
    await q.getByRole("dialog").waitFor({ state: "detached" });
  });

  test("the token path is busy until its result; the paired state holds when the step is entered again", async () => {
    const p = await wizard({ setup_token: { hold: true } });
    await toStep(p, 2);
    await p.getByRole("button", { name: "Prefiro colar um token" }).click();
    await p.getByLabel("Token da estação").fill("ovstn_abc123");
    const use = p.getByRole("button", { name: "Usar token" });
    await use.dblclick();
    await waitCall(p, "setup_token");
    for (const name of ["Usar token", "Gerar código", "Voltar"]) assert.ok(await p.getByRole("button", { name }).isDisabled(), name);
    await p.getByRole("button", { name: "Voltar" }).click({ force: true });
    await release(p, "setup_token", ok("pareado"));
    await waitText(p, "Conectado");
    await waitText(p, "ovra-agent 0.3.15");
    assert.equal(await countCalls(p, "setup_token"), 1);
    assert.equal(await countCalls(p, "setup_pair_cancel"), 1);
    assert.deepEqual(await steps(p), ["version", "prepare", "install"]);
    await p.getByRole("button", { name: "Voltar" }).click();
    await p.getByRole("button", { name: "Preparar" }).click();
    await p.getByRole("button", { name: "Continuar" }).click();
    await waitText(p, "Esta bancada já está conectada");
    assert.ok(await p.getByRole("button", { name: "Manter e continuar" }).isVisible());
  });

  test("Voltar waits for the running preparation", async () => {
    const p = await wizard({ setup_step: [ok("v"), { hold: true }] });
    await toStep(p, 1);
    await p.getByRole("button", { name: "Preparar" }).click();
    await waitCall(p, "setup_step");
    await p.waitForFunction(() => window.__calls.filter((c) => c.cmd === "setup_step").length === 2);
    assert.ok(await p.getByRole("button", { name: "Voltar" }).isDisabled());
    await release(p, "setup_step", ok("", { user: "maria" }));
    await waitText(p, "maria pode operar a bandeja sem elevar");
    assert.ok(await p.getByRole("button", { name: "Voltar" }).isEnabled());
    assert.deepEqual(await steps(p), ["version", "prepare"]);
  });

  test("no printers: skip; before they arrive: skeletons and the wait note", async () => {
    const p = await wizard({ "agent_call:printers.list": { ok: { printers: [] } } });
    await toStep(p, 2);
    await p.getByRole("button", { name: "Gerar código" }).click();
    await emit(p, "setup:pair", { event: "approved", station_name: "X" });
    await p.getByRole("button", { name: "Continuar" }).click();
    await waitText(p, "Nenhuma impressora no CUPS.");
    assert.ok(await p.getByRole("button", { name: "Pular" }).isVisible());
    const q = await wizard(unlinked({ setup_info: { err: "não achei o ovra-agent" }, "agent_call:printers.list": { hold: true } }));
    await toStep(q, 2);
    assert.equal(await q.getByLabel("Nome desta estação").inputValue(), "");
    assert.ok(await q.getByRole("button", { name: "Gerar código" }).isDisabled());
    await q.getByLabel("Nome desta estação").fill("Caixa");
    await q.getByRole("button", { name: "Gerar código" }).click();
    await emit(q, "setup:pair", { event: "approved", station_name: "Caixa" });
    await q.getByRole("button", { name: "Continuar" }).click();
    await waitText(q, "Esperando o serviço responder…");
    assert.equal(await q.locator(".skeleton").count(), 3);
    await shot(q, "setup-printers-waiting");
  });
});
