import { describe, test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, shot, emit, waitCall, waitText, textOf, calls, setResponse, countCalls, release, waitCount, waitTextIs, settle } from "./harness.mjs";
import { linked, unlinked, status, printers, history, queue, MORNING } from "./fixtures.mjs";

const open = useBrowser({ before, after, afterEach });
const panel = (responses, extra = {}) => open({ responses, ...extra });
const go = (p, page) => emit(p, "nav", page);
const norm = (s) => s.replace(/\s+/g, " ").trim();

describe("main panel frame and overview", () => {
  test("overview tiles, chart and activity in light and dark; reduced motion shows the counts at once", async () => {
    for (const scheme of ["light", "dark"]) {
      const p = await panel(linked({}, MORNING), { colorScheme: scheme, clock: MORNING });
      await waitText(p, "Visão geral");
      await waitText(p, "há 42 min neste estado");
      const tiles = await p.locator(".tile").allInnerTexts();
      assert.match(tiles[0], /CONEXÃO\s+Online/i);
      assert.match(tiles[1], /2 de 3\s+1 com problema/);
      assert.match(tiles[2], /2\s+1 falha/);
      assert.match(tiles[3], /2\s+mais antiga há 9 min/);
      assert.equal(await p.locator(".chart-col").count(), 12);
      assert.equal(await p.getByRole("img", { name: /Gráfico por hora: pico de \d+ etiquetas/ }).count(), 1);
      assert.match(await textOf(p, ".activity"), /OS 48211 falhou: cabeça aberta · Zebra ZD220/);
      assert.equal(await textOf(p, ".station-line"), "/ Expedição 1");
      await shot(p, `panel-overview-${scheme}`);
      assert.deepEqual(p.errors, []);
    }
  });

  test("count-up runs to its value with full motion", async () => {
    const p = await panel(linked(), { reducedMotion: "no-preference" });
    await p.waitForFunction(() => /^2\s*de 3$/.test(document.querySelectorAll(".tile-value")[1]?.textContent ?? ""));
  });

  test("nav events switch pages; an unknown page leaves the panel empty; the update entry comes and goes", async () => {
    const upd = { available: "0.4.0", staged: false, applying: false, defer_until: null, notes: null, size: null, sha256: null, last_error: null };
    const p = await panel(linked({ "agent_call:status": { ok: status({ update: upd, queue_len: 0 }) } }));
    await waitText(p, "Visão geral");
    await go(p, "history");
    await p.getByRole("heading", { name: "Histórico" }).waitFor();
    assert.equal(await p.locator(".nav-item[aria-current=page]").innerText(), "Histórico");
    await p.getByRole("button", { name: /Atualização/ }).click();
    assert.equal(await p.locator(".nav-badge").count(), 1, "no queue badge at 0, only the update's");
    await p.getByRole("heading", { name: "Sobre e atualização" }).waitFor();
    assert.match(await p.locator(".nav-item[aria-current=page]").innerText(), /Atualização\s+0\.4\.0/);
    await go(p, "nowhere");
    await p.locator(".page").waitFor({ state: "detached" });
    assert.equal(await p.locator(".sidenav .nav-item").count(), 7);
    await setResponse(p, "agent_call:status", { ok: status({ queue_len: 4 }) });
    await emit(p, "agent:event", { event: "update.changed", data: {} });
    await p.getByRole("button", { name: /Atualização/ }).waitFor({ state: "detached" });
    assert.equal(await p.locator(".nav-item", { hasText: "Fila local" }).locator(".nav-badge").innerText(), "4");
  });

  test("title bar buttons drive the window; the drag region starts dragging", async () => {
    const p = await panel(linked());
    await waitText(p, "Visão geral");
    await p.getByRole("button", { name: "Minimizar" }).click();
    await p.getByRole("button", { name: "Maximizar" }).click();
    await p.getByRole("button", { name: "Fechar para a bandeja" }).click();
    await p.locator(".titlebar-space").click();
    await waitCall(p, "window.start_dragging");
    const ops = (await calls(p)).map((c) => c.cmd).filter((c) => c.startsWith("window.") && !c.startsWith("window.outer") && c !== "window.scale_factor");
    assert.deepEqual(ops, ["window.minimize", "window.toggle_maximize", "window.hide", "window.start_dragging"]);
  });

  test("connection card pauses until resumed and is disabled without the service", async () => {
    const p = await panel(linked());
    await p.getByRole("button", { name: "Pausar impressão" }).click();
    assert.deepEqual((await waitCall(p, "agent_call", "pause"))[0].args.params, {});
    assert.match(await textOf(p, "[data-testid=connection-card]"), /WebSocket ativo/);
    const q = await panel(unlinked());
    await waitText(q, "Serviço parado");
    assert.ok(await q.getByRole("button", { name: "Pausar impressão" }).isDisabled());
    await waitText(q, "serviço sem resposta");
    assert.equal(await textOf(q, ".pill"), "Sem serviço");
    await shot(q, "panel-overview-unlinked");
  });
});

describe("queue page", () => {
  test("rows, confirmation before discarding, retry, refusal and its clearing", async () => {
    const p = await panel(linked({ "agent_call:queue.discard": { err: { code: "not_pending", message: "trabalho não está pendente na fila local" } } }));
    await go(p, "queue");
    await waitText(p, "Falhou, vai tentar de novo");
    const rows = p.locator(".trow");
    assert.equal(await rows.count(), 3);
    assert.equal(await rows.nth(0).locator("button").count(), 0, "a printing job has no actions");
    assert.match(await rows.nth(1).innerText(), /PDF · 2 cópias · há 9 min/);
    assert.match(await rows.nth(0).innerText(), /ZPL · 1 cópia · há 3 min/);
    assert.equal(await rows.nth(2).getByRole("button", { name: "Tentar agora" }).count(), 0);
    await shot(p, "panel-queue");

    await rows.nth(1).getByRole("button", { name: "Tentar agora" }).click();
    assert.deepEqual((await waitCall(p, "agent_call", "queue.retry"))[0].args.params, { job_id: "job-2" });
    await rows.nth(2).getByRole("button", { name: "Descartar" }).click();
    assert.equal(await countCalls(p, "agent_call", "queue.discard"), 0, "the first press only asks");
    await rows.nth(2).getByRole("button", { name: "Não" }).click();
    await rows.nth(2).getByRole("button", { name: "Descartar" }).click();
    await rows.nth(2).locator(".btn-danger").click();
    assert.deepEqual((await waitCall(p, "agent_call", "queue.discard"))[0].args.params, { job_id: "job-3" });
    await waitText(p, "trabalho não está pendente na fila local");
    await setResponse(p, "agent_call:queue.list", { ok: { items: queue().slice(0, 2) } });
    await rows.nth(1).getByRole("button", { name: "Tentar agora" }).click();
    await p.getByText("trabalho não está pendente na fila local").waitFor({ state: "detached" });
    await p.locator(".trow[data-job=job-3]").waitFor({ state: "detached" });
  });

  test("a double click on the confirmed discard sends one, and the worked discard shows no error", async () => {
    const p = await panel(linked({ "agent_call:queue.discard": { hold: true } }));
    await go(p, "queue");
    const row = p.locator(".trow[data-job=job-3]");
    await row.getByRole("button", { name: "Descartar" }).click();
    await row.locator(".btn-danger").dblclick();
    await waitCall(p, "agent_call", "queue.discard");
    await row.locator(".btn-danger[aria-busy=true]").waitFor();
    assert.ok(await row.locator(".btn-danger").isDisabled());
    await row.locator(".btn-danger").click({ force: true });
    await setResponse(p, "agent_call:queue.list", { ok: { items: queue().slice(0, 2) } });
    await release(p, "agent_call:queue.discard", { ok: null });
    await row.waitFor({ state: "detached" });
    await settle(p);
    assert.equal(await countCalls(p, "agent_call", "queue.discard"), 1);
    assert.equal(await p.locator(".banner.error").count(), 0);
  });

  test("empty queue, paused queue and no rights", async () => {
    const p = await panel(
      linked({
        agent_link: { ok: { linked: true, error: null, can_mutate: false } },
        "agent_call:queue.list": { ok: { items: [] } },
        "agent_call:status": { ok: status({ paused: true }) },
      }),
    );
    await go(p, "queue");
    await waitText(p, "Fila vazia");
    await waitText(p, "Impressão pausada: os trabalhos esperam aqui até retomar.");
    assert.ok(await p.getByRole("button", { name: "Retomar fila" }).isDisabled());
    await shot(p, "panel-queue-empty");
  });
});

describe("history page", () => {
  test("day groups, filters, search and reprint", async () => {
    const p = await panel(linked({ "agent_call:history.reprint": [{ ok: {} }, { err: { code: "api", message: "API respondeu 409: já reenviado" } }] }, MORNING), {
      clock: MORNING,
    });
    await go(p, "history");
    await waitText(p, "cabeça aberta");
    // The page before may still be leaving: wait for the history's own groups.
    await p.locator(".group-label").nth(1).waitFor({ timeout: 30_000 });
    assert.deepEqual(await p.locator(".group-label").allInnerTexts(), ["HOJE", "ONTEM"]);
    assert.deepEqual((await p.locator(".chips .chip").allTextContents()).map(norm), ["Todos 6", "Impressos 3", "Falhas 1"]);
    assert.match(await p.locator(".hrow[data-job=job-12]").innerText(), /2 tentativas/);
    assert.match(await p.locator(".hrow[data-job=job-10]").innerText(), /2,4 s/);
    await shot(p, "panel-history");
    await p.getByRole("button", { name: /Falhas/ }).click();
    await waitCount(p, ".hrow", 1);
    await p.getByRole("button", { name: /Todos/ }).click();
    await waitCount(p, ".hrow", 6);
    await p.getByLabel("Buscar por OS ou referência").fill("HP LASER");
    await waitCount(p, ".hrow", 1);
    await p.getByLabel("Buscar por OS ou referência").fill("zzz");
    await waitText(p, "Nada com esse filtro");
    await p.getByLabel("Buscar por OS ou referência").fill("");
    await waitCount(p, ".hrow", 6);
    await p.locator(".hrow[data-job=job-10]").getByRole("button", { name: "Reimprimir" }).click();
    await p.locator(".hrow[data-job=job-10]").getByText("Na fila").waitFor();
    assert.deepEqual((await waitCall(p, "agent_call", "history.reprint"))[0].args.params, { job_id: "job-10" });
    await p.locator(".hrow[data-job=job-11]").getByRole("button", { name: "Reimprimir" }).click();
    await waitText(p, "API respondeu 409: já reenviado");
    assert.equal(await p.locator(".hrow[data-job=job-11]").getByRole("button", { name: "Reimprimir" }).count(), 1);
  });

  test("a double click on Reimprimir sends one reprint; the row stays busy until the reply", async () => {
    const p = await panel(linked({ "agent_call:history.reprint": { hold: true } }, MORNING), { clock: MORNING });
    await go(p, "history");
    const row = p.locator(".hrow[data-job=job-10]");
    await row.getByRole("button", { name: "Reimprimir" }).dblclick();
    await waitCall(p, "agent_call", "history.reprint");
    await row.locator("button[aria-busy=true]").waitFor();
    assert.ok(await row.getByRole("button", { name: "Reimprimir" }).isDisabled());
    await row.getByRole("button", { name: "Reimprimir" }).click({ force: true });
    assert.ok(await p.locator(".hrow[data-job=job-11]").getByRole("button", { name: "Reimprimir" }).isEnabled(), "other rows stay usable");
    await release(p, "agent_call:history.reprint", { ok: {} });
    await row.getByText("Na fila").waitFor();
    assert.equal(await countCalls(p, "agent_call", "history.reprint"), 1);
  });

  test("empty and long histories", async () => {
    const p = await panel(linked({ "agent_call:history.list": { ok: { items: [] } } }));
    await go(p, "history");
    await waitText(p, "Sem histórico ainda");
    const now = Date.now();
    const many = Array.from({ length: 500 }, (_, i) => ({ ...history(now)[0], job_id: `job-${i}`, title: `OS ${i}`, finished_at: new Date(now - i * 600_000).toISOString() }));
    const q = await panel(linked({ "agent_call:history.list": { ok: { items: many } } }));
    await go(q, "history");
    await waitText(q, "OS 499");
    assert.equal(await q.locator(".hrow").count(), 500);
    await shot(q, "panel-history-long");
  });
});

describe("printers page", () => {
  test("list, detail, test format, rescan and network install", async () => {
    const found = [
      { name: "ZT410", host: "10.0.0.20", port: 9100, kind: "zpl", description: "Zebra ZT410" },
      { name: "ZT410 b", host: "10.0.0.20", port: 9100, kind: "zpl", description: null },
      { name: "Laser", host: "10.0.0.21", port: 9100, kind: "pdf", description: null },
    ];
    const p = await panel(
      linked({
        "agent_call:printers.rescan": { ok: { printers: [printers[0]] } },
        "agent_call:printers.scan_network": { ok: { printers: found } },
        "agent_call:printers.install": [{ ok: {} }, { err: { code: "install_failed", message: "lpadmin falhou" } }],
        "agent_call:printers.test": { hold: true },
      }),
    );
    await go(p, "printers");
    await waitText(p, "Etiquetadora (ZPL) · USB");
    assert.match(norm(await p.locator(".printer-item").first().textContent()), /Pronta · padrão/);
    assert.match(await textOf(p, "[data-testid=printer-detail]"), /Padrão do CUPS\s+sim/);
    assert.equal(await p.locator("[data-light=idle]").first().getAttribute("fill"), "var(--ok)");
    await p.locator(".printer-item", { hasText: "Zebra Rede" }).click();
    await waitText(p, "Rede (TCP 9100)");
    assert.match(await textOf(p, "[data-testid=printer-detail]"), /10\.0\.0\.9:9100[\s\S]*sem driver \(envio direto\)/);
    await waitText(p, "O CUPS não fala com a impressora.");
    await p.getByRole("button", { name: "PDF" }).click();
    await p.getByRole("button", { name: "Imprimir teste" }).click();
    await waitText(p, "Enviando…");
    assert.deepEqual((await waitCall(p, "agent_call", "printers.test"))[0].args.params, { printer: "Zebra Rede", format: "pdf" });
    await release(p, "agent_call:printers.test", { ok: {} });
    await waitText(p, "Saiu? Confira na impressora.");

    await p.getByRole("button", { name: "Procurar de novo" }).click();
    await waitText(p, "1 impressora encontrada");

    await p.getByRole("button", { name: "Procurar na rede" }).click();
    await waitText(p, "Zebra ZT410");
    await p.locator(".scan-row").nth(0).getByRole("button", { name: "Instalar" }).click();
    await p.locator(".scan-row").nth(0).getByText("Instalada").waitFor();
    assert.equal(await p.locator(".scan-row").nth(1).getByText("Instalada").count(), 1, "same host, same install state");
    await waitText(p, "O agente reinicia em instantes e a impressora entra na lista.");
    await p.locator(".scan-row").nth(2).getByRole("button", { name: "Instalar" }).click();
    await p.locator(".scan-row").nth(2).getByText("lpadmin falhou").waitFor();
    const installs = (await calls(p)).filter((c) => c.args?.method === "printers.install").map((c) => c.args.params);
    assert.deepEqual(installs[0], { name: "ZT410", host: "10.0.0.20", port: 9100, kind: "zpl" });
    await shot(p, "panel-printers");
  });

  test("no printers, a failed scan and a failed rescan", async () => {
    const p = await panel(
      linked({
        "agent_call:printers.list": { ok: { printers: [] } },
        "agent_call:printers.scan_network": { err: { code: "busy", message: "uma busca já está em andamento" } },
        "agent_call:printers.rescan": { err: { code: "unavailable", message: "x" } },
      }),
    );
    await go(p, "printers");
    await waitText(p, "Nenhuma impressora encontrada");
    await p.getByRole("button", { name: "Procurar na rede" }).click();
    await waitText(p, "uma busca já está em andamento");
    await p.getByRole("button", { name: "Procurar de novo" }).click();
    await p.locator(".page-actions .tone-error", { hasText: "O serviço Ovra não respondeu." }).waitFor();
    await shot(p, "panel-printers-empty");
  });
});
