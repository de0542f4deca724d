// A scripted stand-in for the desktop program's bridge. It records every command the page sends
// (window.__calls), answers from `responses` (keyed by command name, or "agent_call:<method>"),
// and lets a test emit events through window.__ovra.emit.
//   {ok: value}  resolve     {err: value}  reject     {hold: true}  keep pending until released
//   [a, b, …]    answers in turn, the last one repeating
// Like the program, it refuses what the program would refuse: a command it does not have, a shell
// operation it does not grant, a pipe method the front end may not call.
const COMMANDS = [
  "agent_call", "agent_link", "open_panel", "quit", "show_main", "hide_popover", "uninstall",
  "setup_info", "setup_step", "setup_token", "setup_pair", "setup_pair_cancel", "setup_finish", "setup_open_link",
];
const SHELL_OPS = [
  "app.version", "app.name", "app.identifier", "app.bundle_type", "autostart.is_enabled", "autostart.enable", "autostart.disable",
  "window.inner_position", "window.outer_position", "window.inner_size", "window.outer_size", "window.scale_factor",
  "window.title", "window.theme", "window.is_fullscreen", "window.is_minimized", "window.is_maximized", "window.is_focused",
  "window.is_decorated", "window.is_resizable", "window.is_maximizable", "window.is_minimizable", "window.is_closable",
  "window.is_visible", "window.is_enabled", "window.is_always_on_top", "window.current_monitor", "window.primary_monitor",
  "window.available_monitors", "window.monitor_from_point", "window.cursor_position", "window.get_all_windows",
  "window.close", "window.hide", "window.minimize", "window.toggle_maximize", "window.start_dragging",
  "window.set_size", "window.set_position",
];
// The pipe methods the front end may call: the method table's, handed in by the harness.
let METHODS = [];

/** The program's own refusal of a call, or null when it would take it. */
function refusal(cmd, args) {
  if (cmd.includes(".")) return SHELL_OPS.includes(cmd) ? null : `operação não permitida: ${cmd}`;
  if (!COMMANDS.includes(cmd)) return `comando desconhecido: ${cmd}`;
  if (cmd === "agent_call" && !METHODS.includes(args?.method))
    return { code: "unknown_method", message: `método não disponível para a interface: ${args?.method}` };
  return null;
}

globalThis.installFakeShell = function installFakeShell(cfg) {
  METHODS = cfg.methods;
  const calls = [];
  const fake = { responses: cfg.responses || {}, held: [], calls };
  window.__calls = calls;
  window.__fake = fake;
  const answer = (id, r) => {
    if (!r) window.__ovra.reply(id, true, null);
    else if ("err" in r) window.__ovra.reply(id, false, r.err);
    else window.__ovra.reply(id, true, r.ok === undefined ? null : r.ok);
  };
  fake.release = (key, r) => {
    const rest = [];
    for (const h of fake.held) {
      if (h.key === key) answer(h.id, r);
      else rest.push(h);
    }
    fake.held = rest;
  };
  window.webkit = {
    messageHandlers: {
      ovra: {
        postMessage(text) {
          const m = JSON.parse(text);
          calls.push({ cmd: m.cmd, args: m.args });
          const refused = refusal(m.cmd, m.args);
          if (refused) {
            setTimeout(() => answer(m.id, { err: refused }), 0);
            return;
          }
          const key = m.cmd === "agent_call" ? `agent_call:${m.args.method}` : m.cmd;
          let r = fake.responses[key];
          if (Array.isArray(r)) r = r.length > 1 ? r.shift() : r[0];
          if (r && r.hold) {
            fake.held.push({ id: m.id, key });
            return;
          }
          setTimeout(() => answer(m.id, r), 0);
        },
      },
    },
  };
};
