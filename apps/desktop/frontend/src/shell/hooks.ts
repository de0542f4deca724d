import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "./bridge";
import { agentCall, onAgentEvent } from "./agent";
import type { HistoryEntry, LinkState, Printer, QueueItem, Status } from "../lib/types";
import { countdownText } from "../lib/format";
import { Method, type MethodName } from "./methods.gen";

export const INITIAL_LINK: LinkState = { linked: false, error: null, can_mutate: false };

type LinkPayload = { linked: boolean; error?: string | null; version?: { can_mutate?: boolean } };

/** The next link state after an `agent:link` event: a lost link keeps the last known right. */
export function nextLink(prev: LinkState, p: LinkPayload): LinkState {
  return {
    linked: !!p.linked,
    error: p.error ?? null,
    can_mutate: p.version ? !!p.version.can_mutate : prev.can_mutate,
  };
}

export function useAgentLink(): LinkState {
  const [link, setLink] = useState<LinkState>(INITIAL_LINK);
  useEffect(() => {
    let alive = true;
    // A reply read before a link event arrived would overwrite the newer state: it counts only
    // when no event came after the call was sent.
    let events = 0;
    const stop = listen<LinkPayload>("agent:link", (p) => {
      events++;
      setLink((prev) => nextLink(prev, p));
    });
    const sentAt = events;
    invoke<LinkState>("agent_link").then(
      (l) => {
        if (alive && events === sentAt) setLink(l);
      },
      () => {},
    );
    return () => {
      alive = false;
      stop();
    };
  }, []);
  return link;
}

/**
 * Keys (job ids) whose command is still waiting for its reply. `run` ignores a key already
 * pending, so a double click sends one command.
 */
export function usePending(): { has: (key: string) => boolean; run: (key: string, work: () => Promise<unknown>) => void } {
  const pending = useRef(new Set<string>());
  const [, setVersion] = useState(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback((key: string, work: () => Promise<unknown>) => {
    if (pending.current.has(key)) return;
    pending.current.add(key);
    setVersion((v) => v + 1);
    work()
      .catch(() => {})
      .finally(() => {
        pending.current.delete(key);
        if (alive.current) setVersion((v) => v + 1);
      });
  }, []);
  const has = useCallback((key: string) => pending.current.has(key), []);
  return { has, run };
}

export type AgentData<T> = { data: T | null; error: unknown; reload: () => void };

export function useAgentData<T>(method: MethodName, params?: unknown, events: string[] = []): AgentData<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const paramsRef = useRef(params);
  paramsRef.current = params;
  const key = params === undefined ? null : JSON.stringify(params);
  const eventsKey = events.join(",");

  const reload = useCallback(() => {
    agentCall<T>(method, paramsRef.current).then(
      (r) => {
        setData(r);
        setError(null);
      },
      (e) => setError(e ?? "falhou"),
    );
  }, [method]);

  useEffect(() => {
    reload();
  }, [reload, key]);

  useEffect(() => {
    const names = new Set(eventsKey ? eventsKey.split(",") : []);
    const stopEvents = onAgentEvent((e) => {
      if (e && (names.has(e.event) || e.event === "events.lagged")) reload();
    });
    const stopLink = listen<{ linked: boolean }>("agent:link", (p) => {
      if (p && p.linked) reload();
    });
    return () => {
      stopEvents();
      stopLink();
    };
  }, [reload, eventsKey]);

  return { data, error, reload };
}

export const JOB_EVENTS = [
  "status.changed",
  "pause.changed",
  "update.changed",
  "job.received",
  "job.started",
  "job.retrying",
  "job.done",
  "job.failed",
  "job.canceled",
  "job.discarded",
];
const FINISH_EVENTS = ["job.done", "job.failed", "job.canceled", "job.discarded"];

export const useStatus = () => useAgentData<Status>(Method.status, undefined, JOB_EVENTS);
export const usePrinters = () =>
  useAgentData<{ printers: Printer[] }>(Method.printersList, undefined, ["printers.changed"]);
export const useQueue = () => useAgentData<{ items: QueueItem[] }>(Method.queueList, undefined, JOB_EVENTS);
export const useHistory = (limit = 500) =>
  useAgentData<{ items: HistoryEntry[] }>(Method.historyList, { limit }, FINISH_EVENTS);

/** "m:ss" until the RFC 3339 time `t`, refreshed every second. */
export function useCountdown(t: string | null | undefined): string {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!t) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [t]);
  return countdownText(t, now);
}
