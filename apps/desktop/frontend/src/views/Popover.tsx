import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { motion, useReducedMotion } from "motion/react";
import { ExternalLink, ListOrdered, Pause, Play, Printer as PrinterIcon, Settings } from "lucide-react";
import { currentWindow, invoke, listen } from "../shell/bridge";
import { agentCall, agentErrorText } from "../shell/agent";
import { useAgentLink, usePrinters, useQueue, useStatus } from "../shell/hooks";
import { jobInProgress, overallStatus, popoverSummary, printerStateLabel, testTarget } from "../lib/status";
import { AlertIcon, Banner, KeepEnd, LogoMark, PrinterArt, StatusPill, Wordmark } from "../ui/components";
import { fadeUp, spring, stagger } from "../ui/motion";
import { Method, type MethodName } from "../shell/methods.gen";

const WIDTH = 340;

/** Asks for a window as tall as the panel; the program keeps it by the tray icon. */
function useAutoHeight(ref: React.RefObject<HTMLElement | null>, opening: number) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let asked = 0;
    const ro = new ResizeObserver((entries) => {
      // The layout box: the opening animation scales the panel, which this size does not see.
      const box = entries[entries.length - 1]?.borderBoxSize?.[0];
      const h = Math.ceil(box ? box.blockSize : el.offsetHeight);
      if (h <= 0 || h === asked) return;
      asked = h;
      void currentWindow.setSize(WIDTH, h).catch(() => {});
    });
    ro.observe(el);
    return () => ro.disconnect();
    // a new opening rebuilds the panel, so the element to observe is a new one
  }, [ref, opening]);
}

export function Popover() {
  const link = useAgentLink();
  const { data: status } = useStatus();
  const { data: printersData } = usePrinters();
  const { data: queueData } = useQueue();
  const printers = printersData?.printers ?? [];
  const items = queueData?.items ?? [];
  const [actionError, setActionError] = useState<string | null>(null);
  const [opening, setOpening] = useState(0);
  const reduce = useReducedMotion();
  const panel = useRef<HTMLDivElement>(null);
  useAutoHeight(panel, opening);

  useEffect(
    () =>
      listen("popover:open", () => {
        setActionError(null);
        setOpening((n) => n + 1);
      }),
    [],
  );
  useEffect(() => {
    // Escape is taken, down and up: a key event the page leaves alone goes back to the program's
    // window, which the hide has taken off the screen by then, and the web view would swallow
    // the next Escape in its place.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      if (e.type === "keydown") void currentWindow.hide().catch(() => {});
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("keyup", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("keyup", onKey);
    };
  }, []);

  const overall = overallStatus(link, status, printersData ? printers : null);
  const target = testTarget(printers);
  const job = jobInProgress(items);
  const run = useCallback((method: MethodName, params?: unknown) => {
    agentCall(method, params).then(
      () => setActionError(null),
      (e) => setActionError(agentErrorText(e)),
    );
  }, []);
  const nav = (page?: string) => void invoke("show_main", page ? { page } : {}).catch(() => {});

  const entry = reduce
    ? { initial: { opacity: 0 }, animate: { opacity: 1, transition: { duration: 0.2 } } }
    : { initial: { opacity: 0, y: 16, scale: 0.94 }, animate: { opacity: 1, y: 0, scale: 1, transition: spring } };

  return (
    <motion.div key={opening} ref={panel} className="popover-panel" style={{ transformOrigin: "50% 100%" }} {...entry}>
      <div className="pop-head">
        <LogoMark size={26} />
        <div className="pop-brand">
          <Wordmark />
          <div className="pop-station ellipsis">{status?.station_name || "Ovra"}</div>
        </div>
        <StatusPill tone={overall.tone} text={overall.pill} pulse={overall.tone === "error"} />
      </div>
      <motion.div className="pop-body" variants={stagger(0.05, 0.08)} initial="hidden" animate="show">
        <motion.div variants={fadeUp} className="pop-hero">
          <h1 className={overall.tone === "error" ? "tone-error" : undefined}>{overall.title}</h1>
          <p className="muted" data-testid="summary">
            {popoverSummary(link, status?.connection.last_error, printers, items.length)}
          </p>
        </motion.div>
        <motion.div variants={fadeUp} className="quick">
          {status?.paused ? (
            <button type="button" className="quick-btn" disabled={!link.can_mutate} onClick={() => run(Method.resume)}>
              <Play size={18} strokeWidth={1.8} />
              <span>Retomar</span>
            </button>
          ) : (
            <button
              type="button"
              className="quick-btn"
              disabled={!link.can_mutate || !link.linked}
              onClick={() => run(Method.pause, { minutes: 15 })}
            >
              <Pause size={18} strokeWidth={1.8} />
              <span>Pausar</span>
            </button>
          )}
          <button
            type="button"
            className="quick-btn"
            disabled={!target}
            title={target ? `Página de teste em ${target.system_name}` : undefined}
            onClick={() => target && run(Method.printersTest, { printer: target.system_name })}
          >
            <PrinterIcon size={18} strokeWidth={1.8} />
            <span>Teste</span>
          </button>
          <button type="button" className={`quick-btn${items.length ? " quick-brand" : ""}`} onClick={() => nav("queue")}>
            <ListOrdered size={18} strokeWidth={1.8} />
            <span>{items.length ? `Fila · ${items.length}` : "Fila"}</span>
          </button>
          <button type="button" className="quick-btn" onClick={() => nav("settings")}>
            <Settings size={18} strokeWidth={1.8} />
            <span>Ajustes</span>
          </button>
        </motion.div>
        {actionError && (
          <motion.div variants={fadeUp}>
            <Banner kind="error" icon={<AlertIcon size={11} />}>
              {actionError}
            </Banner>
          </motion.div>
        )}
        <motion.div variants={fadeUp} className="pop-label">
          Impressoras
        </motion.div>
        {printers.length === 0 ? (
          <motion.div variants={fadeUp} className="muted pop-none">
            {link.linked ? "Nenhuma impressora encontrada" : "Sem dados do serviço"}
          </motion.div>
        ) : (
          <ul className="pop-printers">
            {printers.slice(0, 5).map((p) => {
              const st = printerStateLabel(p);
              return (
                <motion.li key={p.system_name} className="pop-printer" variants={fadeUp}>
                  <span className="well-32">
                    <PrinterArt printer={p} />
                  </span>
                  <KeepEnd className="pop-printer-name" text={p.system_name} />
                  <span className={`pop-printer-state tone-${st.tone}`}>
                    {st.tone === "error" && <AlertIcon />}
                    {st.text}
                  </span>
                </motion.li>
              );
            })}
          </ul>
        )}
        {job && (
          <motion.div variants={fadeUp} className="pop-job" data-testid="job">
            <div className="pop-job-row">
              <KeepEnd className="strong" text={job.title || job.job_id} />
              {job.state === "printing" ? (
                <span className="tone-brand">imprimindo</span>
              ) : (
                <span className="tone-error">tentativa {job.attempts}</span>
              )}
            </div>
            <div className="track">
              <div
                className={`bar${job.state === "printing" ? " live" : ""}`}
                style={{ background: job.state === "printing" ? "var(--brand)" : "var(--error)" }}
              />
            </div>
          </motion.div>
        )}
      </motion.div>
      <div className="pop-foot">
        <button type="button" className="btn btn-ghost btn-sm" onClick={() => nav()}>
          Abrir Ovra <span className="kbd mono muted">Ctrl+Shift+T</span>
        </button>
        <button type="button" className="btn btn-ghost btn-sm muted" onClick={() => void invoke("open_panel").catch(() => {})}>
          Painel <ExternalLink size={11} />
        </button>
      </div>
    </motion.div>
  );
}
