import { useCallback, useEffect, useRef, useState } from "react";
import { motion, useReducedMotion } from "motion/react";
import { Check, Copy, RefreshCw } from "lucide-react";
import type { PageContext } from "./context";
import { agentCall, agentErrorText, type RemoteError } from "../../shell/agent";
import { checkLabel, diagnosisText, filterLog, logLevelOf } from "../../lib/diagnosis";
import { copyText } from "../../lib/copy";
import type { DoctorReport } from "../../lib/types";
import { AlertIcon, Banner, PageHeader, WarnRing } from "../../ui/components";
import { Method } from "../../shell/methods.gen";

type Details = {
  api_url?: string;
  path?: string;
  data_dir?: string;
  token?: string;
  token_source?: string;
  sumatra_path?: string | null;
};

export const REVEAL_MS = 380;

/** Why the agent could not be asked: the pipe's own words for an unreachable agent, else the error's text. */
export function unreachableReason(e: unknown): string | null {
  const r = (e ?? {}) as RemoteError;
  if (r.code === "unavailable") return typeof r.message === "string" && r.message ? r.message : null;
  return agentErrorText(e);
}

export function DiagnosticsPage({ ctx }: { ctx: PageContext }) {
  const { link } = ctx;
  const reduce = useReducedMotion();
  const [report, setReport] = useState<DoctorReport | null>(null);
  const [revealed, setRevealed] = useState(0);
  const [error, setError] = useState<string | null>(null);
  // Under the banner that already says the service does not answer: the reason, not that again.
  const [reason, setReason] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [level, setLevel] = useState<"all" | "warn" | "error">("all");
  const [copied, setCopied] = useState(false);
  const [details, setDetails] = useState<Details | null>(null);
  const runId = useRef(0);

  const run = useCallback(() => {
    const id = ++runId.current;
    const live = () => id === runId.current;
    setReport(null);
    setRevealed(0);
    setError(null);
    setReason(null);
    agentCall<DoctorReport>(Method.doctorRun).then(
      (r) => live() && setReport(r),
      (e) => {
        if (!live()) return;
        setError(agentErrorText(e));
        setReason(unreachableReason(e));
      },
    );
    agentCall<Details>(Method.configGet).then(
      (r) => live() && setDetails(r),
      () => live() && setDetails(null),
    );
    agentCall<{ lines: string[] }>(Method.logsTail, { lines: 400 }).then(
      (r) => live() && setLines(r?.lines ?? []),
      () => live() && setLines([]),
    );
  }, []);

  useEffect(() => {
    run();
  }, [run, link.linked]);

  const total = report?.checks.length ?? 0;
  useEffect(() => {
    if (!report) return;
    if (reduce) {
      setRevealed(total);
      return;
    }
    if (revealed >= total) return;
    const t = setTimeout(() => setRevealed((n) => n + 1), REVEAL_MS);
    return () => clearTimeout(t);
  }, [report, revealed, total, reduce]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1600);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = () => {
    if (!report) return;
    const text = `${diagnosisText(report)}\n\n${lines.slice(-50).join("\n")}`;
    copyText(text).then(
      () => setCopied(true),
      () => {},
    );
  };
  const shownLines = filterLog(lines, level);

  return (
    <>
      <PageHeader
        title="Diagnóstico"
        sub="O mesmo relatório do ovra-agent doctor, com a correção sugerida para cada item."
        actions={
          <>
            <button type="button" className="btn" disabled={!report} onClick={copy}>
              {copied ? <Check size={14} /> : <Copy size={14} />}
              {copied ? "Copiado" : "Copiar relatório"}
            </button>
            <button type="button" className="btn btn-primary" onClick={run}>
              <RefreshCw size={14} /> Verificar de novo
            </button>
          </>
        }
      />
      <div className="page-body page-body-fill diag-grid">
        <div className="card scroll diag-left">
          {!link.linked ? (
            <Banner kind="error" icon={<AlertIcon />}>
              O serviço OvraAgent não está respondendo. Como administrador, rode <span className="mono">sudo systemctl start OvraAgent</span> ou reinstale o
              Ovra.
              {reason && <div className="mono diag-err">{reason}</div>}
            </Banner>
          ) : error ? (
            <Banner kind="error">{error}</Banner>
          ) : !report ? (
            <p className="muted">Verificando…</p>
          ) : null}
          {report && (
            <ul className="checks">
              {report.checks.slice(0, revealed).map((c, i) => (
                <motion.li key={i} className="check-row" initial={{ opacity: 0, y: 6 }} animate={{ opacity: 1, y: 0 }} data-status={c.status}>
                  <span className="check-icon">
                    {c.status === "fail" ? <AlertIcon /> : c.status === "warn" ? <WarnRing /> : <span className="dot tone-ok" />}
                  </span>
                  <div className="min0">
                    <strong>{checkLabel(c.id)}</strong> <span className="muted">{c.message}</span>
                    {c.hint && <div className={c.status === "fail" ? "hint-fail" : "hint-warn"}>{c.hint}</div>}
                  </div>
                </motion.li>
              ))}
            </ul>
          )}
          {report && revealed >= total && (
            <p className="muted small">
              Agente {report.version} · {report.os}
            </p>
          )}
          {details && (
            <>
              <h3 className="section-title">Detalhes técnicos</h3>
              <dl className="kv">
                <dt>Servidor</dt>
                <dd className="mono">{details.api_url}</dd>
                <dt>Arquivo de configuração</dt>
                <dd className="mono">{details.path}</dd>
                <dt>Pasta de dados</dt>
                <dd className="mono">{details.data_dir}</dd>
                <dt>Token</dt>
                <dd className="mono">
                  {details.token} ({details.token_source})
                </dd>
                <dt>Leitor de PDF</dt>
                <dd className="mono">{details.sumatra_path ?? "procurado automaticamente"}</dd>
              </dl>
            </>
          )}
        </div>
        <div className="card diag-right">
          <div className="card-head">
            <strong>Log de hoje</strong>
            <div className="chips" role="group" aria-label="Nível">
              {(
                [
                  ["all", "Tudo"],
                  ["warn", "Avisos"],
                  ["error", "Erros"],
                ] as const
              ).map(([l, label]) => (
                <button key={l} type="button" className={`chip${level === l ? " chip-on" : ""}`} aria-pressed={level === l} onClick={() => setLevel(l)}>
                  {label}
                </button>
              ))}
            </div>
          </div>
          <div className="log scroll selectable mono" data-testid="log">
            {shownLines.length === 0 ? (
              <span className="muted">Nada para mostrar.</span>
            ) : (
              shownLines.map((l, i) => {
                const lv = logLevelOf(l);
                return (
                  <div key={i} className={lv === "error" ? "tone-error" : lv === "warn" ? "tone-warn" : undefined}>
                    {l}
                  </div>
                );
              })
            )}
          </div>
        </div>
      </div>
    </>
  );
}
