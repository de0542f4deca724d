// Serves the built front end on 127.0.0.1 and drives Debian's Chromium through playwright-core.
import { createServer } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { frontEndMethods } from "../scripts/methods.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = join(here, "..", "dist");
export const ARTIFACTS = join(here, "..", "test-artifacts");
const FAKE_SHELL = join(here, "fake-shell.js");
/** How long a wait may take: generous, since a loaded 2-core CI machine can be slow. */
export const WAIT_MS = 30_000;

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".webm": "video/webm",
  ".png": "image/png",
};

export async function startServer(root = DIST) {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(root, path === "/" ? "index.html" : path);
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

export async function launch() {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("dist/ is missing: run npm run build first");
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    // playwright gives every launch a fresh temporary --user-data-dir of its own and removes it on close

  });
  const server = await startServer();
  await mkdir(ARTIFACTS, { recursive: true });
  const fakeShell = await readFile(FAKE_SHELL, "utf8");
  const methods = frontEndMethods();
  return {
    browser,
    server,
    /** Opens the page of one window with a fresh fake bridge. */
    async open({ view, responses = {}, width = 1040, height = 700, colorScheme = "light", reducedMotion = "reduce", clock } = {}) {
      const context = await browser.newContext({
        viewport: { width, height },
        colorScheme,
        reducedMotion,
        timezoneId: "America/Sao_Paulo",
        locale: "pt-BR",
      });
      const page = await context.newPage();
      // Only loopback is ever reached.
      await page.route(/^(?!http:\/\/127\.0\.0\.1)/, (route) => route.abort());
      if (clock !== undefined) await page.clock.install({ time: clock });
      await page.addInitScript({ content: `${fakeShell}\ninstallFakeShell(${JSON.stringify({ responses, methods })});` });
      const errors = [];
      page.on("pageerror", (e) => errors.push(e));
      await page.goto(`${server.url}/index.html${view ? `?view=${view}` : ""}`);
      // The views send their first command from their mount effects; once one arrived, every
      // listener of that first mount is in place, so events the test emits are not lost.
      await page.waitForFunction(() => window.__calls.length > 0, null, { timeout: WAIT_MS });
      page.errors = errors;
      page.context_ = context;
      return page;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** Commands the page sent, in order. */
export const calls = (page) => page.evaluate(() => window.__calls.map((c) => ({ ...c })));
export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__ovra.emit(n, p), [name, payload]);
export const setResponse = (page, key, r) => page.evaluate(([k, v]) => (window.__fake.responses[k] = v), [key, r]);
export const release = (page, key, r) => page.evaluate(([k, v]) => window.__fake.release(k, v), [key, r]);
/** Lets the page finish what it does with the replies and events it has: a task, then a frame. */
export const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => r()), 0)));

export async function shot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

/** One browser for a test file; each test opens its own context and closes it. */
export function useBrowser(hooks) {
  const state = { h: null, pages: [] };
  hooks.before(async () => {
    state.h = await launch();
  });
  hooks.afterEach(async () => {
    for (const p of state.pages.splice(0)) await p.context_.close();
  });
  hooks.after(async () => {
    await state.h?.close();
  });
  return async (opts) => {
    const p = await state.h.open(opts);
    state.pages.push(p);
    return p;
  };
}

/** The visible text of the first element matching `selector`. */
export const textOf = (page, selector) => page.locator(selector).first().innerText();
export const waitText = (page, text, opts = {}) => page.getByText(text, { exact: opts.exact ?? false }).first().waitFor({ timeout: WAIT_MS });
/** Waits until the page sent a command matching `pred` (cmd name or method). */
export async function waitCall(page, cmd, method) {
  await page.waitForFunction(
    ([c, m]) => window.__calls.some((x) => x.cmd === c && (!m || (x.args && x.args.method === m))),
    [cmd, method],
    { timeout: WAIT_MS },
  );
  const all = await calls(page);
  return all.filter((x) => x.cmd === cmd && (!method || x.args.method === method));
}
export async function countCalls(page, cmd, method) {
  return (await calls(page)).filter((x) => x.cmd === cmd && (!method || x.args.method === method)).length;
}

/** Waits until `selector` matches exactly `n` elements. */
export const waitCount = (page, selector, n) =>
  page.waitForFunction(([s, k]) => document.querySelectorAll(s).length === k, [selector, n], { timeout: WAIT_MS });
/** Waits until the first element matching `selector` reads exactly `text` (white space folded). */
export const waitTextIs = (page, selector, text) =>
  page.waitForFunction(
    ([s, t]) => (document.querySelector(s)?.textContent ?? "").replace(/\s+/g, " ").trim() === t,
    [selector, text],
    { timeout: WAIT_MS },
  );

/** Waits until the animations inside `root` came to rest: nothing left half faded or moved. */
export const still = (page, root = "body") =>
  page.waitForFunction(
    (r) => {
      const top = document.querySelector(r);
      return (
        !!top &&
        [top, ...top.querySelectorAll("[style]")].every((e) => {
          const { opacity, transform } = e.style;
          return (opacity === "" || opacity === "1") && (transform === "" || transform === "none");
        })
      );
    },
    root,
    { timeout: WAIT_MS },
  );
