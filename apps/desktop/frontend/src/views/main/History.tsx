import { useState } from "react";
import { motion } from "motion/react";
import { Check, RotateCcw, Search } from "lucide-react";
import type { PageContext } from "./context";
import { agentCall, agentErrorText } from "../../shell/agent";
import { useHistory, usePending } from "../../shell/hooks";
import { groupConsecutive, historyFilter, OUTCOME_LABEL } from "../../lib/status";
import { dayLabel, formatClock, formatJobDuration } from "../../lib/format";
import { AlertIcon, Banner, KeepEnd, NoDataState, PageHeader } from "../../ui/components";
import { fadeUp, stagger } from "../../ui/motion";
import { Method } from "../../shell/methods.gen";

type Filter = "all" | "done" | "failed";

export function HistoryPage({ ctx }: { ctx: PageContext }) {
  const loaded = useHistory(500);
  const items = loaded.data?.items ?? [];
  const [filter, setFilter] = useState<Filter>("all");
  const [search, setSearch] = useState("");
  const [reprinted, setReprinted] = useState<Set<string>>(() => new Set());
  const [error, setError] = useState<string | null>(null);
  const shown = historyFilter(items, filter, search);
  const groups = groupConsecutive(shown, (e) => dayLabel(e.finished_at));
  const counts: Record<Filter, number> = {
    all: items.length,
    done: items.filter((e) => e.outcome === "done").length,
    failed: items.filter((e) => e.outcome === "failed").length,
  };

  // each reprint makes a new job in the cloud: one request per job until its reply
  const inFlight = usePending();
  const reprint = (id: string) =>
    inFlight.run(id, () =>
      agentCall(Method.historyReprint, { job_id: id }).then(
        () => {
          setReprinted((s) => new Set(s).add(id));
          setError(null);
        },
        (e) => setError(agentErrorText(e)),
      ),
    );

  return (
    <>
      <PageHeader
        title="Histórico"
        sub="Últimos 500 trabalhos desta estação. Só metadados: o conteúdo não fica salvo aqui."
        actions={
          <label className="search">
            <Search size={14} />
            <input
              className="input"
              aria-label="Buscar por OS ou referência"
              placeholder="Buscar OS ou referência"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
        }
      />
      <div className="page-body scroll">
        <div className="chips" role="group" aria-label="Filtro">
          {(
            [
              ["all", "Todos"],
              ["done", "Impressos"],
              ["failed", "Falhas"],
            ] as const
          ).map(([f, label]) => (
            <button key={f} type="button" className={`chip${filter === f ? " chip-on" : ""}`} aria-pressed={filter === f} onClick={() => setFilter(f)}>
              {label} <span className="count">{counts[f]}</span>
            </button>
          ))}
        </div>
        {error && <Banner kind="error">{error}</Banner>}
        {!loaded.data ? (
          <NoDataState linked={ctx.link.linked} error={loaded.error} />
        ) : shown.length === 0 ? (
          <div className="empty">
            <div className="empty-title">{items.length ? "Nada com esse filtro" : "Sem histórico ainda"}</div>
          </div>
        ) : (
          <motion.div variants={stagger(0.04)} initial="hidden" animate="show" className="history-groups">
            {groups.map((g, gi) => (
              <motion.section key={gi + g.label} variants={fadeUp} className="history-group">
                <h2 className="group-label">{g.label}</h2>
                {g.items.map((e) => {
                  const o = OUTCOME_LABEL[e.outcome] ?? OUTCOME_LABEL.discarded;
                  const text = e.outcome === "failed" && e.message ? e.message : o.text;
                  return (
                    <div className="hrow" key={e.job_id + e.finished_at} data-job={e.job_id}>
                      <span className="mono muted small">{formatClock(e.finished_at)}</span>
                      <div className="min0">
                        <KeepEnd className="strong" text={e.title || e.job_id} />
                        <div className="mono muted tiny ellipsis">{e.job_id}</div>
                      </div>
                      <KeepEnd className="small" text={e.printer} />
                      <span className={`small strong tone-${o.tone} outcome ellipsis`} title={e.message ?? undefined}>
                        {e.outcome === "failed" ? <AlertIcon /> : <span className="dot" />}
                        <span className="ellipsis">{text}</span>
                      </span>
                      <span className="mono muted small ellipsis">{e.attempts > 1 ? `${e.attempts} tentativas` : formatJobDuration(e)}</span>
                      <span className="row-actions">
                        {reprinted.has(e.job_id) ? (
                          <span className="tone-brand small strong inline">
                            <Check size={13} /> Na fila
                          </span>
                        ) : (
                          <button
                            type="button"
                            className="btn btn-sm"
                            disabled={!ctx.link.can_mutate || inFlight.has(e.job_id)}
                            aria-busy={inFlight.has(e.job_id)}
                            aria-label="Reimprimir"
                            title="Reimprimir"
                            onClick={() => reprint(e.job_id)}
                          >
                            <RotateCcw size={13} /> <span className="btn-label">Reimprimir</span>
                          </button>
                        )}
                      </span>
                    </div>
                  );
                })}
              </motion.section>
            ))}
          </motion.div>
        )}
      </div>
    </>
  );
}
