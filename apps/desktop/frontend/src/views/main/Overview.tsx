import { motion } from "motion/react";
import type { PageContext } from "./context";
import { useHistory, usePrinters, useQueue } from "../../shell/hooks";
import { connectionTileValue, hourlyBuckets, isReady, OUTCOME_ACTIVITY } from "../../lib/status";
import { formatAge, formatClock, isToday } from "../../lib/format";
import { AlertIcon, CountUp, PageHeader } from "../../ui/components";
import { ease, fadeUp, stagger } from "../../ui/motion";
import type { Tone } from "../../lib/types";

function Tile({ caption, value, sub, tone }: { caption: string; value: React.ReactNode; sub: string; tone: Tone }) {
  return (
    <motion.div className="tile card" variants={fadeUp} data-tone={tone}>
      <div className="tile-caption">{caption}</div>
      <div className="tile-value">{value}</div>
      <div className={`tile-sub tone-${tone}`}>{sub}</div>
    </motion.div>
  );
}

const UNKNOWN = "—";
const NO_DATA = "sem dados do serviço";

/** The header's sub-line: the agent's version once it answered; no claim of freshness without it. */
export function overviewSub(linked: boolean, version: string | undefined): string {
  if (!linked) return version ? `Serviço sem resposta · agente ${version}` : "Serviço sem resposta";
  return version ? `Atualizado agora · agente ${version}` : "Conectando ao serviço";
}

export function OverviewPage({ ctx }: { ctx: PageContext }) {
  const { link, status } = ctx;
  // null until the agent answered once: what was never read is shown as unknown, not as zero.
  const historyHook = useHistory(500);
  const printersHook = usePrinters();
  const queueHook = useQueue();
  const historyData = historyHook.data?.items ?? null;
  const printersData = printersHook.data?.printers ?? null;
  const queueData = queueHook.data?.items ?? null;
  // Before the first answer there is nothing to say yet; after a failed one, say so.
  const noData = (error: unknown) => (!link.linked || error ? NO_DATA : "");
  const history = historyData ?? [];
  const printers = printersData ?? [];
  const queue = queueData ?? [];
  const now = Date.now();

  const today = history.filter((e) => isToday(e.finished_at, now));
  const doneToday = today.filter((e) => e.outcome === "done").length;
  const failedToday = today.filter((e) => e.outcome === "failed").length;
  const ready = printers.filter(isReady).length;
  const oldest = queue.reduce<string | null>((m, i) => (m === null || i.received_at < m ? i.received_at : m), null);
  const buckets = hourlyBuckets(history, now);
  const peak = Math.max(1, ...buckets.map((b) => b.done));

  const state = status?.connection.state;
  const connTone: Tone = !link.linked || state === "offline" || state === "unauthorized" ? "error" : state === "polling" ? "warn" : "ok";
  const notReady = printers.length - ready;

  return (
    <>
      <PageHeader
        title="Visão geral"
        sub={overviewSub(link.linked, status?.version)}
        actions={
          <>
            <button type="button" className="btn" onClick={() => ctx.go("printers")}>
              Imprimir teste
            </button>
            <button type="button" className="btn btn-primary" onClick={() => ctx.go("queue")}>
              Ver fila local
            </button>
          </>
        }
      />
      <div className="page-body scroll">
        <motion.div className="tiles" variants={stagger(0.06)} initial="hidden" animate="show">
          <Tile
            caption="Conexão"
            value={connectionTileValue(link, status)}
            sub={status ? `há ${formatAge(status.connection.since, now)} neste estado` : "serviço sem resposta"}
            tone={connTone}
          />
          {printersData ? (
            <Tile
              caption="Impressoras"
              value={
                <>
                  <CountUp value={ready} /> de {printers.length}
                </>
              }
              sub={printers.length === 0 ? "nenhuma encontrada" : notReady === 0 ? "todas prontas" : `${notReady} com problema`}
              tone={printers.length > 0 && notReady === 0 ? "ok" : "warn"}
            />
          ) : (
            <Tile caption="Impressoras" value={UNKNOWN} sub={noData(printersHook.error)} tone="neutral" />
          )}
          {historyData ? (
            <Tile
              caption="Hoje"
              value={<CountUp value={doneToday} />}
              sub={failedToday > 0 ? `${failedToday} ${failedToday === 1 ? "falha" : "falhas"}` : "nenhuma falha"}
              tone={failedToday > 0 ? "error" : "neutral"}
            />
          ) : (
            <Tile caption="Hoje" value={UNKNOWN} sub={noData(historyHook.error)} tone="neutral" />
          )}
          {status && queueData ? (
            <Tile
              caption="Fila local"
              value={<CountUp value={status.queue_len} />}
              sub={oldest ? `mais antiga há ${formatAge(oldest, now)}` : "vazia"}
              tone="neutral"
            />
          ) : (
            <Tile caption="Fila local" value={UNKNOWN} sub={noData(queueHook.error)} tone="neutral" />
          )}
        </motion.div>
        <div className="overview-grid">
          <div className="card chart-card">
            <div className="card-head">
              <strong>Etiquetas por hora · últimas 12 h</strong>
              <span className="legend muted">
                <i style={{ background: "var(--chart)" }} /> impressas <i style={{ background: "var(--brand)" }} /> hora atual{" "}
                <AlertIcon size={9} /> falhas
              </span>
            </div>
            {!historyData ? (
              <div className="chart chart-unknown muted" role="img" aria-label="Gráfico por hora: sem dados do serviço">
                {noData(historyHook.error)}
              </div>
            ) : (
              <div className="chart" role="img" aria-label={`Gráfico por hora: pico de ${peak} etiquetas`}>
                {buckets.map((b, i) => (
                  <div className="chart-col" key={i} data-hour={b.hour}>
                    {b.failed && <AlertIcon />}
                    <motion.div
                      className="chart-bar"
                      title={`${b.hour}h: ${b.done}`}
                      style={{
                        height: `${Math.max(2, (b.done / peak) * 100)}%`,
                        background: b.current ? "var(--brand)" : "var(--chart)",
                        originY: 1,
                      }}
                      initial={{ scaleY: 0 }}
                      animate={{ scaleY: 1 }}
                      transition={{ duration: 0.6, ease: ease.standard, delay: 0.2 + i * 0.04 }}
                    />
                  </div>
                ))}
              </div>
            )}
            <div className="chart-hours mono">
              {buckets.map((b, i) => (
                <span key={i}>{String(b.hour).padStart(2, "0")}</span>
              ))}
            </div>
          </div>
          <div className="card activity-card">
            <strong>Atividade</strong>
            {!historyData ? (
              <p className="muted activity-empty">{noData(historyHook.error) && "Sem dados do serviço."}</p>
            ) : history.length === 0 ? (
              <p className="muted activity-empty">Nenhum trabalho ainda nesta estação.</p>
            ) : (
              <motion.ul className="activity" variants={stagger(0.06, 0.3)} initial="hidden" animate="show">
                {history.slice(0, 7).map((e) => {
                  const o = OUTCOME_ACTIVITY[e.outcome] ?? OUTCOME_ACTIVITY.discarded;
                  return (
                    <motion.li key={e.job_id + e.finished_at} variants={fadeUp} className="activity-row">
                      <span className="mono muted">{formatClock(e.finished_at)}</span>
                      <span className="dot" style={{ color: o.color }} />
                      <span className="ellipsis">
                        {e.title || e.job_id} {o.text}
                        {e.outcome === "failed" && e.message ? `: ${e.message}` : ""} · {e.printer}
                      </span>
                    </motion.li>
                  );
                })}
              </motion.ul>
            )}
          </div>
        </div>
      </div>
    </>
  );
}
