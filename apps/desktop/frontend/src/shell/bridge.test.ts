import { beforeAll, describe, expect, it, vi } from "vitest";

type Bridge = typeof import("./bridge");
let bridge: Bridge;

beforeAll(async () => {
  vi.stubGlobal("window", {});
  bridge = await import("./bridge");
  bridge.connectBridge();
});

// As the program sends it.
const emit = (name: string, payload: unknown) => window.__ovra!.emit(name, payload);

describe("events from the program", () => {
  it("keep the last page asked for before the panel listens, for its first listener only", () => {
    emit("nav", "settings");
    emit("nav", "queue");
    const first: unknown[] = [];
    const stopFirst = bridge.listen("nav", (p) => first.push(p));
    expect(first).toEqual(["queue"]);
    const second: unknown[] = [];
    const stopSecond = bridge.listen("nav", (p) => second.push(p));
    expect(second).toEqual([]);
    emit("nav", "history");
    expect(first).toEqual(["queue", "history"]);
    expect(second).toEqual(["history"]);
    stopFirst();
    stopSecond();
  });

  it("that nobody hears are gone, except a page asked for", () => {
    emit("agent:link", { linked: true });
    emit("popover:open", null);
    const heard: unknown[] = [];
    const stops = ["agent:link", "popover:open"].map((n) => bridge.listen(n, (p) => heard.push(p)));
    expect(heard).toEqual([]);
    for (const stop of stops) stop();
  });
});
