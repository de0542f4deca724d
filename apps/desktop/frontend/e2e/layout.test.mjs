// The main panel with the data a real station has: long names, many printers, nothing yet, no
// service. Measured at the window's default and smallest sizes, in both colour schemes.
import { describe, test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, shot, emit, waitText, settle, still } from "./harness.mjs";
import { crowded, linked, unlinked, WINDOWS } from "./fixtures.mjs";

const open = useBrowser({ before, after, afterEach });
const go = (p, page) => emit(p, "nav", page);

/** Elements that reach past the window's right edge, and boxes that scroll sideways. */
const overflow = (p) =>
  p.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll("body *")) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > innerWidth + 0.5) out.push(`${el.className} ends at ${Math.round(r.right)}`);
      const s = getComputedStyle(el);
      if (/auto|scroll/.test(s.overflowX) && el.scrollWidth > el.clientWidth + 1) out.push(`${el.className} scrolls sideways`);
      if (el.closest(".thead") && el.scrollWidth > el.clientWidth + 1) out.push(`column caption ${el.textContent} does not fit`);
    }
    return out.slice(0, 4);
  });

/** Waits until the page `heading` is the only page shown (the one before may still be leaving). */
async function show(p, page, heading) {
  await go(p, page);
  await p.getByRole("heading", { name: heading, exact: true }).waitFor();
  await p.waitForFunction(() => document.querySelectorAll(".page").length === 1);
  // The diagnosis reveals its checks one by one: measure the whole report.
  if (page === "diagnostics") await p.getByText(/^Agente \d/).waitFor();
  await settle(p);
  await still(p);
}

const PAGES = [
  ["overview", "Visão geral"],
  ["printers", "Impressoras"],
  ["queue", "Fila local"],
  ["history", "Histórico"],
  ["diagnostics", "Diagnóstico"],
  ["settings", "Configurações"],
  ["about", "Sobre e atualização"],
];
const RAW_CODE = /printer_offline|spooler_error|timeout:|bad_content|unsupported_format/;
const QUEUE_ERROR = "printer_offline: a impressora não respondeu na porta 9100";

describe("pages with real data", () => {
  test("long names and a dozen printers stay inside the window at its real sizes", async () => {
    for (const scheme of ["light", "dark"]) {
      for (const [size, win] of [["default", WINDOWS.main], ["smallest", WINDOWS.mainSmallest]]) {
        // Full motion, as operators see it: measured once the animations came to rest.
        const p = await open({ responses: crowded(), colorScheme: scheme, reducedMotion: "no-preference", ...win });
        for (const [page, heading] of PAGES) {
          await show(p, page, heading);
          assert.deepEqual(await overflow(p), [], `${page} at ${win.width} px, ${scheme}`);
          if (page === "queue") {
            // A queue item's error reads as the agent gives it, its code included, in the row and its tooltip.
            const error = p.locator(".trow").getByText(QUEUE_ERROR, { exact: true });
            assert.equal(await error.count(), 1);
            assert.equal(await error.getAttribute("title"), QUEUE_ERROR);
          } else {
            assert.doesNotMatch(await p.locator(".content-panel").innerText(), RAW_CODE, `${page} shows a raw error code`);
          }
          if (scheme === "light" || size === "smallest") await shot(p, `layout-${page}-${size}-${scheme}`);
        }
        await show(p, "overview", "Visão geral");
        const [chart, activity] = await Promise.all([".chart-card", ".activity-card"].map((s) => p.locator(s).boundingBox()));
        assert.ok(chart.width / activity.width > 1.4, `the chart keeps its 3 : 2 share (${chart.width} : ${activity.width})`);
        const rows = await p.locator(".activity-row").evaluateAll((els) =>
          els.map((el) => {
            const text = el.querySelector(".ellipsis");
            return { height: el.getBoundingClientRect().height, cut: text.scrollWidth > text.clientWidth };
          }),
        );
        assert.equal(rows.length, 6);
        for (const r of rows) assert.ok(r.height < 24 && r.cut, `one line ending in an ellipsis: ${JSON.stringify(r)}`);

        // The end of a title or a printer's name is what tells one from the next: it stays in view.
        for (const [page, heading, row] of [["history", "Histórico", ".hrow"], ["queue", "Fila local", ".trow"], ["printers", "Impressoras", ".printer-item"], ["settings", "Configurações", ".np-row"]]) {
          await show(p, page, heading);
          const cells = await p.locator(`${row} .keep-end`).evaluateAll((els) =>
            els.map((el) => {
              const cell = el.getBoundingClientRect();
              const tail = el.querySelector(".title-tail")?.getBoundingClientRect();
              return { width: cell.width, tail: tail ? tail.right <= cell.right + 0.5 && tail.width > 0 : false, text: el.textContent };
            }),
          );
          assert.ok(cells.length > 0);
          if (row !== ".printer-item") assert.ok(cells[0].width >= 110, `${page}: the title keeps room at ${win.width} px (${cells[0].width})`);
          for (const c of cells) {
            assert.ok(c.width >= 60, `${page}: "${c.text}" keeps room at ${win.width} px (${c.width})`);
            if (/(OS|número) \d+$/.test(c.text)) assert.ok(c.tail, `${page}: "${c.text}" shows its end`);
          }
        }
      }
    }
  });

  test("the popover with long names: names keep their ends, nothing leaves its 340 px", async () => {
    for (const scheme of ["light", "dark"]) {
      const p = await open({ view: "popover", responses: crowded(), colorScheme: scheme, reducedMotion: "no-preference", width: 340, height: 520 });
      await p.locator(".pop-printer").nth(4).waitFor();
      await p.getByTestId("job").waitFor();
      await still(p, ".popover-panel");
      assert.deepEqual(await overflow(p), []);
      const ends = await p.locator(".pop-printer .keep-end, [data-testid=job] .keep-end").evaluateAll((els) =>
        els.map((el) => {
          const tail = el.querySelector(".title-tail")?.getBoundingClientRect();
          return { text: el.textContent, shown: !!tail && tail.width > 0 && tail.right <= el.getBoundingClientRect().right + 0.5 };
        }),
      );
      assert.equal(ends.length, 6);
      for (const e of ends) assert.ok(e.shown, `"${e.text}" shows its end`);
      await shot(p, `layout-popover-${scheme}`);
    }
  });

  test("the setup wizard's printer step: long names end before the test button and keep their ends", async () => {
    const info = { hostname: "bancada-3", version: "0.3.15", agent: "/usr/lib/ovra/ovra-agent", service_installed: false, paired: false, server: null };
    const step = { ok: { ok: true, output: "ovra-agent 0.3.15\n", error: null, json: null } };
    const p = await open({ view: "setup", ...WINDOWS.setup, responses: { ...crowded(), setup_info: { ok: info }, setup_step: step } });
    await p.getByRole("button", { name: "Começar" }).click();
    await p.getByRole("switch").click();
    await p.getByRole("button", { name: "Continuar" }).click();
    await p.getByRole("button", { name: "Preparar" }).click();
    await p.getByRole("button", { name: "Continuar" }).click();
    await p.getByRole("button", { name: "Gerar código" }).click();
    await emit(p, "setup:pair", { event: "approved", station_name: "X" });
    await p.getByRole("button", { name: "Continuar" }).click();
    await p.locator(".s-printer").nth(11).waitFor({ state: "attached" });
    await still(p, ".s-printers");
    const rows = await p.locator(".s-printer").evaluateAll((els) =>
      els.map((el) => {
        const name = el.querySelector(".keep-end")?.getBoundingClientRect();
        const tail = el.querySelector(".title-tail")?.getBoundingClientRect();
        const button = el.querySelector("button").getBoundingClientRect();
        return { clear: !!name && name.right <= button.left, tail: !!tail && !!name && tail.width > 0 && tail.right <= name.right + 0.5 };
      }),
    );
    assert.equal(rows.length, 12);
    for (const r of rows) assert.deepEqual(r, { clear: true, tail: true });
    const search = await p.getByRole("button", { name: "Procurar na rede" }).boundingBox();
    const area = await p.locator(".s-scroll").boundingBox();
    assert.ok(search.y + search.height <= area.y + area.height, "the network search shows under a long list without scrolling");
    await shot(p, "layout-setup-printers");
  });

  test("a stopped service shows what it does not know as unknown, not as zero or empty", async () => {
    for (const scheme of ["light", "dark"]) {
      const p = await open({ responses: unlinked(), colorScheme: scheme });
      await waitText(p, "serviço sem resposta");
      const sub = await p.locator(".page-sub").innerText();
      assert.doesNotMatch(sub, /\?|Atualizado agora/);
      const tiles = await p.locator(".tile").allInnerTexts();
      assert.match(tiles[0], /Parado\s+serviço sem resposta/);
      for (const t of tiles.slice(1)) assert.match(t, /—\s+sem dados do serviço/, t);
      assert.match(await p.locator(".activity-card").innerText(), /Sem dados do serviço/);
      assert.equal(await p.locator(".chart-col").count(), 0, "no row of empty bars for an unknown history");
      await shot(p, `layout-overview-stopped-${scheme}`);
      for (const [page, heading] of [["printers", "Impressoras"], ["queue", "Fila local"], ["history", "Histórico"]]) {
        await show(p, page, heading);
        const body = await p.locator(".page-body").innerText();
        assert.match(body, /Sem dados do serviço/, page);
        assert.doesNotMatch(body, /Nenhuma impressora encontrada|Fila vazia|Sem histórico ainda/, page);
        assert.deepEqual(await overflow(p), []);
      }
    }
  });

  test("an empty station reads as empty, in both schemes", async () => {
    const none = linked({
      "agent_call:history.list": { ok: { items: [] } },
      "agent_call:queue.list": { ok: { items: [] } },
      "agent_call:printers.list": { ok: { printers: [] } },
    });
    for (const scheme of ["light", "dark"]) {
      const p = await open({ responses: none, colorScheme: scheme, ...WINDOWS.mainSmallest });
      await waitText(p, "Nenhum trabalho ainda nesta estação.");
      const tiles = await p.locator(".tile").allInnerTexts();
      assert.match(tiles[1], /0 de 0\s+nenhuma encontrada/);
      assert.match(tiles[3], /\d+\s+vazia/);
      await shot(p, `layout-overview-empty-${scheme}`);
      for (const [page, heading, text] of [["printers", "Impressoras", "Nenhuma impressora encontrada"], ["queue", "Fila local", "Fila vazia"], ["history", "Histórico", "Sem histórico ainda"]]) {
        await show(p, page, heading);
        await waitText(p, text);
        assert.deepEqual(await overflow(p), []);
      }
    }
  });
});
