import { useEffect, useState, type ReactNode } from "react";
import { animate, AnimatePresence, motion, useReducedMotion } from "motion/react";
import { Check, Plus, Radar } from "lucide-react";
import type { Printer, Tone } from "../lib/types";
import { splitTitle } from "../lib/status";
import { agentCall, agentErrorText } from "../shell/agent";
import { dur, ease, fadeUp, stagger } from "./motion";
import { Method } from "../shell/methods.gen";

export function LogoMark({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 512 512" aria-hidden="true" className="logomark">
      <rect width="512" height="512" rx="104" fill="#E8590C" />
      <circle cx="256" cy="226" r="108" fill="none" stroke="#fff" strokeWidth="56" />
      <rect x="150" y="372" width="212" height="44" rx="22" fill="#fff" />
    </svg>
  );
}

export function Wordmark({ height = 13 }: { height?: number }) {
  return (
    <svg
      width={(height * 418) / 190}
      height={height}
      viewBox="0 0 418 190"
      role="img"
      aria-label="Ovra"
      className="wordmark"
    >
      <path
        d="M72 37a58 58 0 1 0 0.1 0Z M158 72 L198 153 L238 72 M266 153 V72 M266 112 Q270 74 318 74 M400 76 V153 M324 114 a38 38 0 1 0 76 0 a38 38 0 1 0 -76 0"
        fill="none"
        stroke="currentColor"
        strokeWidth="24"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

const lightColor = (state: string) =>
  state === "printing" ? "var(--brand)" : state === "error" ? "var(--error)" : state === "offline" ? "var(--neutral)" : "var(--ok)";

export function PrinterArt({ printer, size = 24 }: { printer: Pick<Printer, "kind" | "state">; size?: number }) {
  const h = (size * 20) / 24;
  const light = lightColor(printer.state);
  if (printer.kind === "zpl")
    return (
      <svg width={size} height={h} viewBox="0 0 28 24" aria-hidden="true" data-art="label">
        <rect x="3" y="4" width="22" height="13" rx="3" fill="var(--dev-body)" />
        <rect x="3" y="4" width="22" height="5" rx="2.5" fill="var(--dev-top)" />
        <rect x="8" y="14" width="12" height="9" rx="1" fill="#fff" stroke="#D3CFC8" strokeWidth="0.8" />
        <line x1="10" y1="17.2" x2="16" y2="17.2" stroke="#1A1714" strokeWidth="0.9" />
        <line x1="10" y1="19.6" x2="13.5" y2="19.6" stroke="#1A1714" strokeWidth="0.9" />
        <circle cx="21" cy="12" r="1.1" fill={light} data-light={printer.state} />
      </svg>
    );
  return (
    <svg width={size} height={h} viewBox="0 0 28 24" aria-hidden="true" data-art="document">
      <rect x="8" y="3" width="12" height="6" fill="#fff" stroke="#C6C1B9" strokeWidth="0.8" />
      <rect x="2" y="7" width="24" height="12" rx="2.5" fill="var(--laser)" />
      <rect x="2" y="7" width="24" height="4" rx="2" fill="var(--laser-top)" />
      <rect x="6" y="15" width="16" height="2" fill="#9C958C" />
      <circle cx="22" cy="13" r="1.1" fill={light} data-light={printer.state} />
    </svg>
  );
}

export function AlertIcon({ size = 10, pulse = false }: { size?: number; pulse?: boolean }) {
  return (
    <svg width={size} height={size} viewBox="0 0 10 10" aria-hidden="true" className={pulse ? "throb" : undefined} data-icon="alert">
      <path d="M5 0.6 L9.6 9.2 H0.4 Z" fill="var(--error)" strokeLinejoin="round" />
    </svg>
  );
}

export function PausedIcon({ size = 10 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 10 10" aria-hidden="true" data-icon="paused">
      <rect x="1.5" y="1" width="2.4" height="8" rx="0.8" fill="currentColor" />
      <rect x="6.1" y="1" width="2.4" height="8" rx="0.8" fill="currentColor" />
    </svg>
  );
}

export function WarnRing({ size = 10 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 10 10" aria-hidden="true" data-icon="warn">
      <circle cx="5" cy="5" r="3.6" fill="none" stroke="var(--warn)" strokeWidth="1.8" />
    </svg>
  );
}

export function ToneIcon({ tone, pulse = false }: { tone: Tone; pulse?: boolean }) {
  if (tone === "error") return <AlertIcon pulse={pulse} />;
  if (tone === "warn") return <WarnRing />;
  if (tone === "neutral") return <PausedIcon size={9} />;
  return <span className="dot" data-icon="dot" />;
}

export function StatusPill({ tone, text, pulse = false }: { tone: Tone; text: string; pulse?: boolean }) {
  return (
    <span className={`pill pill-${tone}`} data-tone={tone} role="status">
      <ToneIcon tone={tone} pulse={pulse} />
      {text}
    </span>
  );
}

export function Banner({ kind, children, icon }: { kind: "error" | "warn" | "neutral"; children: ReactNode; icon?: ReactNode }) {
  return (
    <div className={`banner ${kind}`} role={kind === "error" ? "alert" : undefined}>
      {icon}
      <div>{children}</div>
    </div>
  );
}

export function PageHeader({ title, sub, actions }: { title: string; sub?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div className="page-title-block">
        <h1 className="page-title">{title}</h1>
        {sub && <p className="page-sub">{sub}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </header>
  );
}

/** A whole number that runs up from 0 to its value. */
export function CountUp({ value }: { value: number }) {
  const reduce = useReducedMotion();
  const [shown, setShown] = useState(reduce ? value : 0);
  useEffect(() => {
    if (reduce) {
      setShown(value);
      return;
    }
    setShown(0);
    const c = animate(0, value, {
      duration: dur.long,
      ease: [0.33, 1, 0.68, 1],
      onUpdate: (v) => setShown(Math.round(v)),
    });
    return () => c.stop();
  }, [value, reduce]);
  return <>{shown}</>;
}

export function Switch({ on, onChange, disabled, label }: { on: boolean; onChange: () => void; disabled?: boolean; label: string }) {
  return (
    <button type="button" role="switch" aria-checked={on} aria-label={label} className={`switch${on ? " on" : ""}`} disabled={disabled} onClick={onChange}>
      <span className="knob" />
    </button>
  );
}

type Found = { name: string; host: string; port: number; kind: string; description?: string | null };
type Phase = { s: "idle" } | { s: "scanning" } | { s: "done"; printers: Found[] } | { s: "error"; message: string };

export function NetworkScanBox({ setup = false }: { setup?: boolean }) {
  const [phase, setPhase] = useState<Phase>({ s: "idle" });
  const [installs, setInstalls] = useState<Record<string, string>>({});
  const scanning = phase.s === "scanning";

  const scan = () => {
    if (scanning) return;
    setPhase({ s: "scanning" });
    agentCall<{ printers: Found[] }>(Method.printersScanNetwork).then(
      (r) => setPhase({ s: "done", printers: r?.printers ?? [] }),
      (e) => setPhase({ s: "error", message: agentErrorText(e) }),
    );
  };
  const install = (p: Found) => {
    setInstalls((m) => ({ ...m, [p.host]: "saving" }));
    agentCall(Method.printersInstall, { name: p.name, host: p.host, port: p.port, kind: p.kind }).then(
      () => setInstalls((m) => ({ ...m, [p.host]: "ok" })),
      (e) => setInstalls((m) => ({ ...m, [p.host]: agentErrorText(e) })),
    );
  };
  const anyOk = Object.values(installs).includes("ok");

  return (
    <div className="scanbox" data-testid="scanbox">
      <div className="scanbox-head">
        <button type="button" className={setup ? "sbtn sbtn-secondary" : "btn"} disabled={scanning} onClick={scan}>
          <Radar size={14} className={scanning ? "spin" : undefined} />
          {scanning ? "Procurando na rede…" : phase.s === "done" ? "Procurar de novo" : "Procurar na rede"}
        </button>
        <span className="muted small">
          {scanning
            ? "Olhando a rede desta bancada, leva poucos segundos."
            : "Acha impressoras ligadas na rede e instala no CUPS com o driver certo."}
        </span>
      </div>
      {phase.s === "error" && <Banner kind="error">{phase.message}</Banner>}
      {phase.s === "done" && phase.printers.length === 0 && (
        <Banner kind="neutral">Nenhuma impressora nova na rede. As que já estão na lista não aparecem aqui.</Banner>
      )}
      {phase.s === "done" && phase.printers.length > 0 && (
        <motion.ul className="scan-list" variants={stagger(0.08)} initial="hidden" animate="show">
          {phase.printers.map((p, i) => {
            const st = installs[p.host];
            const failed = st && st !== "saving" && st !== "ok";
            return (
              <motion.li key={`${p.host}:${p.port}:${i}`} variants={fadeUp} className="scan-row">
                <div className="scan-row-main">
                  <div className="scan-info">
                    <div className="strong ellipsis">{p.name}</div>
                    <div className="muted small ellipsis">
                      <span className="mono">
                        {p.host}:{p.port}
                      </span>
                      {" · "}
                      {p.kind === "zpl" ? "etiqueta (ZPL)" : "documento (PDF)"}
                      {p.description ? ` · ${p.description}` : ""}
                    </div>
                  </div>
                  {st === "ok" ? (
                    <motion.span className="tone-ok installed" initial={{ scale: 0.9, opacity: 0 }} animate={{ scale: 1, opacity: 1 }}>
                      <Check size={14} /> Instalada
                    </motion.span>
                  ) : (
                    <button
                      type="button"
                      className={setup ? "sbtn sbtn-secondary sbtn-sm" : "btn btn-sm"}
                      disabled={st === "saving"}
                      onClick={() => install(p)}
                    >
                      <Plus size={13} />
                      {st === "saving" ? "Instalando…" : "Instalar"}
                    </button>
                  )}
                </div>
                {failed && <div className="tone-error small">{st}</div>}
              </motion.li>
            );
          })}
        </motion.ul>
      )}
      {anyOk && <p className="muted small">O agente reinicia em instantes e a impressora entra na lista.</p>}
    </div>
  );
}

/** Children that swap with the page-change motion: the old one leaves before the new enters. */
export function PageSwap({ id, children, className }: { id: string | number; children: ReactNode; className?: string }) {
  return (
    <AnimatePresence mode="wait" initial={false}>
      <motion.div
        key={id}
        className={className}
        initial={{ opacity: 0, x: 16, scale: 0.985 }}
        animate={{ opacity: 1, x: 0, scale: 1, transition: { duration: dur.base, ease: ease.standard } }}
        exit={{ opacity: 0, transition: { duration: dur.micro, ease: ease.exit } }}
      >
        {children}
      </motion.div>
    </AnimatePresence>
  );
}

/** The empty state of a list the agent never answered: unknown, not empty. */
export function NoDataState({ linked, error }: { linked: boolean; error: unknown }) {
  if (linked && !error) return null;
  return (
    <div className="empty" data-testid="no-data">
      <div className="empty-title">Sem dados do serviço</div>
      <div>A lista aparece quando o serviço responder.</div>
    </div>
  );
}

/** A name on one line whose start gives way to an ellipsis before its end does: the end is
 *  what tells one job or printer from the next ("OS 48213", "Expedição 2"). */
export function KeepEnd({ text, className = "" }: { text: string; className?: string }) {
  const { head, tail } = splitTitle(text);
  return (
    <div className={`keep-end ${className}`} title={text}>
      <span className="title-head">{head}</span>
      {tail && <span className="title-tail">{tail}</span>}
    </div>
  );
}
