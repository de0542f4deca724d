// The thin layer over the desktop program's web-view shell.
//
// The program registers one script message handler, `ovra`, on the page
// (window.webkit.messageHandlers.ovra). A call posts one JSON text
//   {"id": <number>, "cmd": <name>, "args": <object>}
// and the program answers it by running `window.__ovra.reply(id, ok, value)`, where `value` is the
// command's JSON result (ok true) or its error value (ok false). Events reach the page as
// `window.__ovra.emit(name, payload)`. Shell operations (window, autostart, the application's
// version) travel the same way under the names of `shellOps` below; the program's own commands
// (agent_call, setup_step, …) keep their names.

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type Handler = (payload: unknown) => void;

interface Channel {
  reply(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    __ovra?: Channel;
    webkit?: { messageHandlers?: Record<string, { postMessage(msg: string): void }> };
  }
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<Handler>>();
let nextId = 1;

// The program loads a window's page when it first shows it and sends `nav` as soon as the page has
// loaded, which may be before the main panel listens: the last such event is kept for the first
// listener. Other events are news of the moment, which the views fetch anew when they mount.
const KEPT_EVENTS = new Set(["nav"]);
const kept = new Map<string, unknown>();

function channel(): Channel {
  if (!window.__ovra) {
    window.__ovra = {
      reply(id, ok, value) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value);
        else p.reject(value);
      },
      emit(name, payload) {
        const heard = [...(listeners.get(name) ?? [])];
        if (heard.length === 0 && KEPT_EVENTS.has(name)) kept.set(name, payload);
        for (const h of heard) h(payload);
      },
    };
  }
  return window.__ovra;
}

/** Sets up the channel the program answers and emits through; runs once at start-up. */
export function connectBridge(): void {
  channel();
}

/** Invokes a command by name; resolves with its result, rejects with its error value. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  channel();
  const handler = window.webkit?.messageHandlers?.ovra;
  if (!handler) return Promise.reject("interface do aplicativo indisponível");
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      handler.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
}

/** Listens to an event; the returned function stops listening. */
export function listen<T = unknown>(name: string, handler: (payload: T) => void): () => void {
  channel();
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  const h = handler as Handler;
  set.add(h);
  if (kept.has(name)) {
    const payload = kept.get(name);
    kept.delete(name);
    h(payload);
  }
  return () => {
    set.delete(h);
  };
}

export const shellOps = {
  hide: "window.hide",
  minimize: "window.minimize",
  toggleMaximize: "window.toggle_maximize",
  close: "window.close",
  startDragging: "window.start_dragging",
  outerPosition: "window.outer_position",
  outerSize: "window.outer_size",
  scaleFactor: "window.scale_factor",
  setSize: "window.set_size",
  setPosition: "window.set_position",
  appVersion: "app.version",
  autostartIsEnabled: "autostart.is_enabled",
  autostartEnable: "autostart.enable",
  autostartDisable: "autostart.disable",
} as const;

/** The current window's operations. */
export const currentWindow = {
  hide: () => invoke<null>(shellOps.hide),
  minimize: () => invoke<null>(shellOps.minimize),
  toggleMaximize: () => invoke<null>(shellOps.toggleMaximize),
  close: () => invoke<null>(shellOps.close),
  outerPosition: () => invoke<{ x: number; y: number }>(shellOps.outerPosition),
  outerSize: () => invoke<{ width: number; height: number }>(shellOps.outerSize),
  scaleFactor: () => invoke<number>(shellOps.scaleFactor),
  /** Logical pixels. */
  setSize: (width: number, height: number) => invoke<null>(shellOps.setSize, { width, height }),
  /** Physical pixels. */
  setPosition: (x: number, y: number) => invoke<null>(shellOps.setPosition, { x, y }),
};

export const appVersion = () => invoke<string>(shellOps.appVersion);
export const autostart = {
  isEnabled: () => invoke<boolean>(shellOps.autostartIsEnabled),
  enable: () => invoke<null>(shellOps.autostartEnable),
  disable: () => invoke<null>(shellOps.autostartDisable),
};

const interactive = "button, input, select, textarea, a, label, [role=switch], [data-no-drag]";

/** Elements marked `data-drag-region` move the window when pressed and toggle maximized on a
 *  double click; interactive elements inside them keep their own behaviour. */
export function installDragRegions(doc: Document = document): void {
  const inRegion = (t: EventTarget | null) => {
    const el = t instanceof Element ? t : null;
    return !!el && !!el.closest("[data-drag-region]") && !el.closest(interactive);
  };
  doc.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1 || !inRegion(e.target)) return;
    void invoke(shellOps.startDragging).catch(() => {});
  });
  doc.addEventListener("dblclick", (e) => {
    if (!inRegion(e.target)) return;
    void invoke(shellOps.toggleMaximize).catch(() => {});
  });
}
