import { describe, test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, shot, emit, waitCall, waitText, textOf, countCalls, setResponse, calls, release, settle, waitTextIs, waitCount } from "./harness.mjs";
import { linked, unlinked, printers, status } from "./fixtures.mjs";

const open = useBrowser({ before, after, afterEach });
const popover = (responses, extra = {}) => open({ view: "popover", responses, width: 340, height: 560, ...extra });

describe("popover", () => {
  test("linked station: status, summary, printers, job in progress, light and dark", async () => {
    for (const scheme of ["light", "dark"]) {
      const p = await popover(linked(), { colorScheme: scheme });
      await waitText(p, "Tudo certo");
      assert.equal(await textOf(p, ".pill"), "Online");
      assert.equal(await textOf(p, ".pop-station"), "Expedição 1");
      await waitText(p, "2 de 3 impressoras prontas · 3 na fila");
      assert.equal(await p.locator(".pop-printer").count(), 3);
      assert.match(await textOf(p, "[data-testid=job]"), /OS 48213\s+imprimindo/);
      assert.equal(await p.locator(".quick-brand").innerText(), "Fila · 3");
      assert.ok(await p.evaluate(() => document.body.classList.contains("popover")));
      await shot(p, `popover-${scheme}`);
      assert.deepEqual(p.errors, []);
    }
    const nameless = await popover(linked({ "agent_call:status": { ok: status({ station_name: "" }) } }));
    await waitText(nameless, "Tudo certo");
    assert.equal(await textOf(nameless, ".pop-station"), "Ovra", "an empty station name reads Ovra");
  });

  test("quick actions send their commands; a refused one shows a banner until the next opening", async () => {
    const p = await popover(linked({ "agent_call:pause": { err: { code: "forbidden", message: "sem direito" } } }));
    await waitText(p, "Tudo certo");
    await p.getByRole("button", { name: "Pausar" }).click();
    assert.deepEqual((await waitCall(p, "agent_call", "pause"))[0].args, { method: "pause", params: { minutes: 15 } });
    await waitText(p, 'Sem permissão. Peça ao administrador para incluir seu usuário no grupo "ovra-operadores".');
    await shot(p, "popover-error-banner");
    await emit(p, "popover:open", null);
    await p.getByText("Sem permissão").waitFor({ state: "detached" });

    await p.getByRole("button", { name: "Teste" }).click();
    assert.deepEqual((await waitCall(p, "agent_call", "printers.test"))[0].args.params, { printer: "Zebra ZD220" });
    assert.equal(await p.getByRole("button", { name: "Teste" }).getAttribute("title"), "Página de teste em Zebra ZD220");
    await p.getByRole("button", { name: /Fila/ }).click();
    await p.getByRole("button", { name: "Ajustes" }).click();
    await p.getByRole("button", { name: /Abrir Ovra/ }).click();
    await p.getByRole("button", { name: /Painel/ }).click();
    await waitCall(p, "open_panel");
    const nav = (await calls(p)).filter((c) => c.cmd === "show_main").map((c) => c.args);
    assert.deepEqual(nav, [{ page: "queue" }, { page: "settings" }, {}]);
    await p.keyboard.press("Escape");
    await waitCall(p, "window.hide");
  });

  test("agent stopped: no service, pause disabled, no printer data", async () => {
    const p = await popover(unlinked());
    await waitText(p, "Serviço parado");
    assert.equal(await textOf(p, ".pill"), "Sem serviço");
    await waitText(p, "Abra o Diagnóstico ou peça ao administrador para iniciar o serviço OvraAgent.");
    await waitText(p, "Sem dados do serviço");
    assert.ok(await p.getByRole("button", { name: "Pausar" }).isDisabled());
    assert.ok(await p.getByRole("button", { name: "Teste" }).isDisabled());
    assert.equal(await textOf(p, ".pop-station"), "Ovra", "no station name: the station line reads Ovra");
    await shot(p, "popover-unlinked");
  });

  test("a link reply read before a newer link event does not overwrite it", async () => {
    const p = await popover(linked({ agent_link: { hold: true } }));
    await waitCall(p, "agent_link");
    await emit(p, "agent:link", { linked: true, error: null, version: { can_mutate: true } });
    await waitTextIs(p, ".pill", "Online");
    await release(p, "agent_link", unlinked().agent_link);
    await settle(p);
    assert.equal(await textOf(p, ".pill"), "Online");
    assert.ok(await p.getByRole("button", { name: "Pausar" }).isEnabled());
  });

  test("paused while the link is down keeps Retomar when the right was known", async () => {
    const p = await popover(linked({ "agent_call:status": { ok: status({ paused: true }) } }));
    await waitText(p, "Impressão pausada");
    await emit(p, "agent:link", { linked: false, error: "interface local: recusada" });
    await waitText(p, "Serviço parado");
    assert.ok(await p.getByRole("button", { name: "Retomar" }).isEnabled());
    await p.getByRole("button", { name: "Retomar" }).click();
    const [c] = await waitCall(p, "agent_call", "resume");
    assert.deepEqual(c.args, { method: "resume" });
  });

  test("six printers list five; without a default the test goes to the first; a retrying job shows its attempt", async () => {
    const six = Array.from({ length: 6 }, (_, i) => ({ ...printers[0], system_name: `P${i + 1}`, default: false }));
    const retrying = [{ job_id: "j", title: null, printer: "P1", format: "zpl", copies: 1, attempts: 3, received_at: new Date().toISOString(), state: "retrying" }];
    const p = await popover(linked({ "agent_call:printers.list": { ok: { printers: six } }, "agent_call:queue.list": { ok: { items: retrying } } }));
    await waitText(p, "P5");
    assert.equal(await p.locator(".pop-printer").count(), 5);
    assert.match(await textOf(p, "[data-testid=job]"), /j\s+tentativa 3/);
    await p.getByRole("button", { name: "Teste" }).click();
    assert.deepEqual((await waitCall(p, "agent_call", "printers.test"))[0].args.params, { printer: "P1" });
  });

  test("agent events refresh the hooks; events.lagged and a new link refresh everything", async () => {
    const p = await popover(linked());
    await waitText(p, "Tudo certo");
    const before = { s: await countCalls(p, "agent_call", "status"), pr: await countCalls(p, "agent_call", "printers.list") };
    await setResponse(p, "agent_call:status", { ok: status({ connection: { state: "polling", since: new Date().toISOString(), last_error: null, current_job: null } }) });
    await emit(p, "agent:event", { event: "job.done", data: {} });
    await waitText(p, "Online por polling");
    assert.equal(await countCalls(p, "agent_call", "printers.list"), before.pr, "printers ignore job events");
    await setResponse(p, "agent_call:printers.list", { ok: { printers: [{ ...printers[0], state: "error" }] } });
    await emit(p, "agent:event", { event: "events.lagged", data: null });
    await waitText(p, "Zebra ZD220 com erro");
    await emit(p, "agent:link", { linked: true, version: { can_mutate: true } });
    await p.waitForFunction((n) => window.__calls.filter((c) => c.args?.method === "printers.list").length >= n, before.pr + 2);
  });

  test("the window is asked for the panel's layout height, never a scaled one, and is not moved by the page", async () => {
    // with motion, so that each opening scales the panel from 94 %
    const p = await popover(linked(), { reducedMotion: "no-preference" });
    await waitText(p, "OS 48213");
    // The layout height, which the opening animation's scale does not change.
    const layout = () => p.locator(".popover-panel").evaluate((el) => Math.ceil(parseFloat(getComputedStyle(el).height)));
    const still = () =>
      p.waitForFunction(() => {
        const s = getComputedStyle(document.querySelector(".popover-panel"));
        return s.opacity === "1" && /^(none|matrix\(1, 0, 0, 1, 0, 0\))$/.test(s.transform);
      });
    const asked = (want, from = 0) =>
      p.waitForFunction(
        ([h, i]) => window.__calls.slice(i).some((c) => c.cmd === "window.set_size" && c.args.height === h),
        [want, from],
      );
    const sizes = async (from) =>
      [...new Set((await calls(p)).slice(from).filter((c) => c.cmd === "window.set_size").map((c) => `${c.args.width}x${c.args.height}`))];

    // while the data arrives the panel grows; the window follows it
    await still();
    const h = await layout();
    await asked(h);

    // a new opening replays the entry animation, scaled to 94 %: what the page asks during it is
    // still the panel's own height
    const opened = (await calls(p)).length;
    await emit(p, "popover:open", null);
    await asked(h, opened);
    await still();
    assert.deepEqual(await sizes(opened), [`340x${h}`]);

    // one more printer row grows the window by that row, two fewer shrink it
    const grownAt = (await calls(p)).length;
    await setResponse(p, "agent_call:printers.list", { ok: { printers: [...printers, { ...printers[0], system_name: "Quarta" }] } });
    await emit(p, "agent:event", { event: "printers.changed", data: {} });
    await waitText(p, "Quarta");
    const grown = await layout();
    assert.ok(grown >= h + 39, `${grown} vs ${h}`);
    await asked(grown, grownAt);
    const shrunkAt = (await calls(p)).length;
    await setResponse(p, "agent_call:printers.list", { ok: { printers: printers.slice(0, 2) } });
    await emit(p, "agent:event", { event: "printers.changed", data: {} });
    await waitCount(p, ".pop-printer", 2);
    const shrunk = await layout();
    assert.ok(shrunk <= h - 39, `${shrunk} vs ${h}`);
    await asked(shrunk, shrunkAt);

    // where the window stands is the program's to keep, by the tray icon
    assert.equal(await countCalls(p, "window.set_position"), 0);
  });
});
