import { useRef, useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { Inbox, Pause, Play, RotateCcw, Trash2 } from "lucide-react";
import type { PageContext } from "./context";
import { agentCall, agentErrorText } from "../../shell/agent";
import { usePending, useQueue } from "../../shell/hooks";
import { QUEUE_STATE } from "../../lib/status";
import { formatAge } from "../../lib/format";
import type { QueueItem } from "../../lib/types";
import { AlertIcon, Banner, KeepEnd, NoDataState, PageHeader, WarnRing } from "../../ui/components";
import { dur, ease } from "../../ui/motion";
import { Method, type MethodName } from "../../shell/methods.gen";

export function QueueStateCell({ item }: { item: QueueItem }) {
  const st = QUEUE_STATE[item.state] ?? QUEUE_STATE.waiting;
  if (item.state === "printing")
    return (
      <div className="qstate">
        <span className="tone-brand strong small">Imprimindo</span>
        <div className="track">
          <div className="bar live" style={{ background: "var(--brand)" }} />
        </div>
      </div>
    );
  return (
    <div className="qstate">
      <span className={`tone-${st.tone} strong small qstate-text`}>
        {st.tone === "error" ? <AlertIcon /> : st.tone === "warn" ? <WarnRing /> : <span className="dot" />}
        {st.text}
      </span>
      {item.last_error && (
        <span className="muted tiny ellipsis" title={item.last_error}>
          {item.last_error}
        </span>
      )}
    </div>
  );
}

export function QueuePage({ ctx }: { ctx: PageContext }) {
  const { link, status } = ctx;
  const { data, error: loadError, reload } = useQueue();
  const items = data?.items ?? [];
  // rows already there when the page opens do not animate in
  const firstRows = useRef<Set<string> | null>(null);
  if (firstRows.current === null && data) firstRows.current = new Set(items.map((i) => i.job_id));
  const [confirming, setConfirming] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const can = link.can_mutate;
  // a second discard of the same job would fail after the first one worked
  const discarding = usePending();

  const act = (method: MethodName, params?: unknown) =>
    agentCall(method, params).then(
      () => {
        setError(null);
        reload();
      },
      (e) => setError(agentErrorText(e)),
    );

  const discard = (id: string) =>
    discarding.run(id, () =>
      agentCall(Method.queueDiscard, { job_id: id }).then(
        () => {
          // until the list drops the row, it asks again instead of sending a second discard
          setConfirming((c) => (c === id ? null : c));
          setError(null);
          reload();
        },
        (e) => setError(agentErrorText(e)),
      ),
    );

  return (
    <>
      <PageHeader
        title="Fila local"
        sub={
          status?.paused
            ? "Impressão pausada: os trabalhos esperam aqui até retomar."
            : "Trabalhos recebidos que ainda não terminaram nesta estação."
        }
        actions={
          status?.paused ? (
            <button type="button" className="btn btn-primary" disabled={!can} onClick={() => act(Method.resume)}>
              <Play size={14} /> Retomar fila
            </button>
          ) : (
            <button type="button" className="btn" disabled={!can || !link.linked} onClick={() => act(Method.pause, {})}>
              <Pause size={14} /> Pausar fila
            </button>
          )
        }
      />
      <div className="page-body scroll">
        {error && (
          <Banner kind="error" icon={<AlertIcon />}>
            {error}
          </Banner>
        )}
        {!data ? (
          <NoDataState linked={ctx.link.linked} error={loadError} />
        ) : items.length === 0 ? (
          <div className="empty">
            <Inbox size={28} />
            <div className="empty-title">Fila vazia</div>
            <div>Tudo o que chegou já foi impresso.</div>
          </div>
        ) : (
          <div className="table queue-table" role="table">
            <div className="thead" role="row">
              <span role="columnheader">Trabalho</span>
              <span role="columnheader">Impressora</span>
              <span role="columnheader">Tentativas</span>
              <span role="columnheader">Situação</span>
              <span role="columnheader" />
            </div>
            <AnimatePresence initial={false}>
              {items.map((it) => (
                <motion.div
                  key={it.job_id}
                  layout
                  className="trow"
                  role="row"
                  data-job={it.job_id}
                  initial={firstRows.current?.has(it.job_id) ? false : { opacity: 0, y: 6 }}
                  animate={{ opacity: 1, y: 0 }}
                  exit={{ opacity: 0, x: 40, transition: { duration: dur.short, ease: ease.exit } }}
                >
                  <div className="cell-job">
                    <KeepEnd className="strong" text={it.title || it.job_id} />
                    <div className="muted tiny ellipsis">
                      {it.format.toUpperCase()} · {it.copies} {it.copies === 1 ? "cópia" : "cópias"} · há {formatAge(it.received_at)}
                    </div>
                  </div>
                  <KeepEnd className="small" text={it.printer} />
                  <span className="small mono">{it.attempts}</span>
                  <QueueStateCell item={it} />
                  <div className="row-actions">
                    {it.state === "printing" ? null : confirming === it.job_id ? (
                      <>
                        <button
                          type="button"
                          className="btn btn-sm btn-danger"
                          disabled={!can || discarding.has(it.job_id)}
                          aria-busy={discarding.has(it.job_id)}
                          onClick={() => discard(it.job_id)}
                        >
                          Descartar
                        </button>
                        <button type="button" className="btn btn-sm btn-ghost" onClick={() => setConfirming(null)}>
                          Não
                        </button>
                      </>
                    ) : (
                      <>
                        {it.state === "retrying" && (
                          <button
                            type="button"
                            className="btn btn-sm"
                            title="Tentar agora"
                            aria-label="Tentar agora"
                            disabled={!can}
                            onClick={() => act(Method.queueRetry, { job_id: it.job_id })}
                          >
                            <RotateCcw size={13} />
                          </button>
                        )}
                        <button
                          type="button"
                          className="btn btn-sm"
                          aria-label="Descartar"
                          title="Descartar"
                          disabled={!can}
                          onClick={() => setConfirming(it.job_id)}
                        >
                          <Trash2 size={13} /> <span className="btn-label">Descartar</span>
                        </button>
                      </>
                    )}
                  </div>
                </motion.div>
              ))}
            </AnimatePresence>
          </div>
        )}
      </div>
    </>
  );
}
