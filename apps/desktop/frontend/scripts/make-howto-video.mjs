// Makes src/assets/token-howto.webm, the setup wizard's short video on finding the station token:
// six scenes of our own screens (a sketch of the web panel's station pages, then the wizard's
// real token field from dist/), rendered frame by frame in headless Chromium and encoded with
// ffmpeg as VP9, 800 × 450, 20 s, no sound. Run after `npm run build`; then build again so the
// new video is bundled.
import { spawnSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "../e2e/harness.mjs";
import { linked } from "../e2e/fixtures.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const OUT = join(here, "..", "src", "assets", "token-howto.webm");
const FPS = 10;
const SCENE_SECONDS = 20 / 6;
const W = 1067;
const H = 600;
const TOKEN = "ovstn_7Hq2kX9pLm4Rt8Vw";

const CAPTIONS = [
  "Entre no painel do Ovra com seu e-mail e senha.",
  "No menu, abra Estações.",
  "Clique em Nova estação.",
  "Dê o nome desta bancada e clique em Criar.",
  "Copie o token. Ele aparece uma vez só.",
  "Volte aqui, cole no campo e clique em Usar token.",
];

// A sketch of the panel's pages; `t` (0..1) moves the scene along.
const PANEL = `
<style>
  body { margin: 0; font-family: "Geist Variable", sans-serif; background: #ece8e3; color: #1a1714; }
  .sb-win { position: absolute; inset: 24px 24px 64px; background: #fff; border-radius: 14px; box-shadow: 0 12px 32px -16px #1a17142e, 0 0 0 1px #1a17140f; display: flex; overflow: hidden; }
  .sb-side { width: 200px; background: #f8f7f5; padding: 20px 12px; display: flex; flex-direction: column; gap: 6px; }
  .sb-logo { display: flex; align-items: center; gap: 8px; font-weight: 700; font-size: 16px; margin: 0 8px 16px; }
  .sb-logo i { width: 22px; height: 22px; border-radius: 5px; background: #e8590c; display: inline-block; }
  .sb-item { padding: 9px 10px; border-radius: 8px; font-size: 14px; color: #403a34; }
  .sb-item.on { background: #fdf0e7; color: #c8430b; font-weight: 600; }
  .sb-main { flex: 1; padding: 28px 32px; display: flex; flex-direction: column; gap: 16px; }
  h1 { margin: 0; font-size: 24px; }
  .sb-btn { display: inline-block; padding: 10px 16px; border-radius: 8px; background: #c8430b; color: #fff; font-weight: 600; font-size: 14px; }
  .sb-btn.press { transform: scale(0.95); background: #a8380a; }
  .sb-row { display: flex; justify-content: space-between; align-items: center; padding: 12px 14px; border-radius: 10px; border: 1px solid #efede9; font-size: 14px; }
  .sb-field { display: flex; flex-direction: column; gap: 6px; font-size: 13px; font-weight: 600; max-width: 380px; }
  .sb-input { height: 40px; border-radius: 8px; border: 1px solid #d3cfc8; display: flex; align-items: center; padding: 0 12px; font-weight: 400; font-size: 15px; }
  .sb-input.focus { border-color: #c8430b; box-shadow: 0 0 0 3px #c8430b26; }
  .sb-login { margin: auto; width: 360px; display: flex; flex-direction: column; gap: 14px; }
  .sb-token { font-family: "Geist Mono Variable", monospace; font-size: 18px; padding: 14px 16px; border-radius: 10px; background: #1a1714; color: #f3f1ee; display: flex; justify-content: space-between; align-items: center; }
  .sb-token b { font-family: "Geist Variable", sans-serif; font-size: 13px; color: #ff7a2e; }
  .sb-cursor { position: absolute; width: 18px; height: 18px; border-radius: 50%; background: #e8590c66; border: 2px solid #e8590c; transition: none; }
  .sb-cap { position: absolute; left: 0; right: 0; bottom: 14px; text-align: center; font-size: 18px; font-weight: 600; color: #1a1714; }
  .sb-cap span { background: #fff; padding: 6px 14px; border-radius: 999px; box-shadow: 0 0 0 1px #1a17140f; }
  .sb-step { color: #c8430b; margin-right: 8px; }
</style>
<div id="stage"></div>`;

function typed(text, t) {
  return text.slice(0, Math.round(text.length * Math.min(1, Math.max(0, t))));
}

function panelScene(i, t) {
  const cap = `<div class="sb-cap"><span><span class="sb-step">${i + 1}/6</span>${CAPTIONS[i]}</span></div>`;
  const side = (on) =>
    `<div class="sb-side"><div class="sb-logo"><i></i>Ovra</div>${["Visão geral", "Estações", "Impressoras", "Chaves de API", "Conta"]
      .map((n) => `<div class="sb-item${n === on ? " on" : ""}">${n}</div>`)
      .join("")}</div>`;
  const cursor = (x, y) => `<div class="sb-cursor" style="left:${x}px;top:${y}px"></div>`;
  const lerp = (a, b, k) => a + (b - a) * Math.min(1, Math.max(0, k));
  if (i === 0)
    return `<div class="sb-win"><div class="sb-main"><div class="sb-login"><div class="sb-logo"><i></i>Ovra</div><h1>Entrar no painel</h1>
      <div class="sb-field">E-mail<div class="sb-input${t < 0.5 ? " focus" : ""}">${typed("maria@empresa.com.br", t * 2)}</div></div>
      <div class="sb-field">Senha<div class="sb-input${t >= 0.5 ? " focus" : ""}">${"•".repeat(Math.round(10 * Math.max(0, (t - 0.5) * 2.5)))}</div></div>
      <div><span class="sb-btn${t > 0.9 ? " press" : ""}">Entrar</span></div></div></div></div>${cap}`;
  if (i === 1)
    return `<div class="sb-win">${side(t > 0.6 ? "Estações" : "Visão geral")}<div class="sb-main"><h1>${t > 0.6 ? "Estações" : "Visão geral"}</h1></div></div>${cursor(lerp(500, 90, t * 1.6), lerp(300, 128, t * 1.6))}${cap}`;
  if (i === 2)
    return `<div class="sb-win">${side("Estações")}<div class="sb-main"><div style="display:flex;justify-content:space-between;align-items:center"><h1>Estações</h1><span class="sb-btn${t > 0.7 ? " press" : ""}">+ Nova estação</span></div>
      <div class="sb-row"><span>Expedição 1</span><span style="color:#0b7a4e">online</span></div><div class="sb-row"><span>Caixa 2</span><span style="color:#6b645c">offline</span></div></div></div>${cursor(lerp(300, 905, t * 1.4), lerp(420, 75, t * 1.4))}${cap}`;
  if (i === 3)
    return `<div class="sb-win">${side("Estações")}<div class="sb-main"><h1>Nova estação</h1>
      <div class="sb-field">Nome<div class="sb-input focus">${typed("bancada-3", t * 1.5)}</div></div>
      <div><span class="sb-btn${t > 0.85 ? " press" : ""}">Criar</span></div></div></div>${cap}`;
  return `<div class="sb-win">${side("Estações")}<div class="sb-main"><h1>bancada-3</h1><div style="font-size:14px;color:#57514a">Token da estação. Ele aparece uma vez só: copie agora.</div>
      <div class="sb-token">${TOKEN}<b>${t > 0.55 ? "Copiado ✓" : "Copiar"}</b></div></div></div>${cursor(lerp(420, 930, t * 1.8), lerp(420, 238, t * 1.8))}${cap}`;
}

async function main() {
  const frames = await mkdtemp(join(tmpdir(), "ovra-howto-"));
  const h = await launch();
  let n = 0;
  const perScene = Math.round(FPS * SCENE_SECONDS);
  const grab = async (page) => {
    await page.screenshot({ path: join(frames, `f-${String(n++).padStart(4, "0")}.png`) });
  };
  try {
    const page = await h.open({ width: W, height: H });
    await page.setContent(PANEL.replace('<div id="stage"></div>', '<div id="stage"></div>'), { waitUntil: "load" });
    await page.addStyleTag({ url: `${h.server.url}/${await cssPath(h)}` });
    for (let s = 0; s < 5; s++) {
      for (let f = 0; f < perScene; f++) {
        await page.evaluate((html) => (document.getElementById("stage").innerHTML = html), panelScene(s, f / (perScene - 1)));
        await grab(page);
      }
    }
    // The last scene is the wizard's own account step.
    const wiz = await h.open({
      view: "setup",
      width: W,
      height: H,
      responses: linked({
        setup_info: { ok: { hostname: "bancada-3", version: "0.3.15", agent: "", service_installed: false, paired: false, server: null } },
        setup_step: { ok: { ok: true, output: "", error: null, json: null } },
      }),
    });
    await wiz.getByRole("button", { name: "Começar" }).click();
    await wiz.getByRole("switch").click();
    await wiz.getByRole("button", { name: "Continuar" }).click();
    await wiz.getByRole("button", { name: "Preparar" }).click();
    await wiz.getByRole("button", { name: "Continuar" }).click();
    await wiz.getByRole("button", { name: "Prefiro colar um token" }).click();
    await wiz.addStyleTag({
      content: `.sb-cap{position:fixed;left:0;right:0;bottom:14px;text-align:center;font-size:18px;font-weight:600;z-index:20}
        .sb-cap span{background:#fff;padding:6px 14px;border-radius:999px;box-shadow:0 0 0 1px #1a17140f,0 8px 24px -12px #1a171466}.sb-cap .sb-step{color:#c8430b;margin-right:8px}`,
    });
    await wiz.evaluate((c) => {
      const d = document.createElement("div");
      d.className = "sb-cap";
      d.innerHTML = `<span><span class="sb-step">6/6</span>${c}</span>`;
      document.body.appendChild(d);
    }, CAPTIONS[5]);
    const field = wiz.getByLabel("Token da estação");
    for (let f = 0; f < perScene; f++) {
      if (f === Math.round(perScene * 0.25)) await field.fill(TOKEN);
      if (f === Math.round(perScene * 0.7)) await wiz.getByRole("button", { name: "Usar token" }).hover();
      await grab(wiz);
    }
  } finally {
    await h.close();
  }
  const r = spawnSync(
    "ffmpeg",
    ["-v", "error", "-y", "-framerate", String(FPS), "-i", join(frames, "f-%04d.png"), "-vf", "scale=800:450:flags=lanczos,format=yuv420p",
      "-c:v", "libvpx-vp9", "-b:v", "0", "-crf", "42", "-row-mt", "1", "-an", OUT],
    { stdio: "inherit" },
  );
  await rm(frames, { recursive: true, force: true });
  if (r.status !== 0) throw new Error("ffmpeg failed");
  console.log(`wrote ${OUT} (${n} frames at ${FPS} fps)`);
}

async function cssPath(h) {
  const res = await fetch(`${h.server.url}/index.html`);
  const html = await res.text();
  return html.match(/assets\/index-[^"]+\.css/)[0];
}

await main();
