// A scripted stand-in for the desktop program's bridge. It records every command the page sends
// (window.__calls), answers from `responses` (keyed by command name, or "agent_call:<method>"),
// and lets a test emit events through window.__ovra.emit.
//   {ok: value}  resolve     {err: value}  reject     {hold: true}  keep pending until released
//   [a, b, …]    answers in turn, the last one repeating
globalThis.installFakeShell = function installFakeShell(cfg) {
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
