import { useEffect, useState } from "react";
import { ArrowRight, Check, Clock } from "lucide-react";
import type { PageContext } from "./context";
import { appVersion, invoke } from "../../shell/bridge";
import { agentCall, agentErrorText } from "../../shell/agent";
import { activeDeferral, releaseNotes } from "../../lib/diagnosis";
import { formatDeferral, formatMegabytes, nextTwoAm, shortHash } from "../../lib/format";
import type { Status } from "../../lib/types";
import { Banner, LogoMark, PageHeader, Wordmark } from "../../ui/components";
import { Method } from "../../shell/methods.gen";

export function AboutPage({ ctx }: { ctx: PageContext }) {
  const [version, setVersion] = useState("");
  useEffect(() => {
    appVersion().then(
      (v) => setVersion(String(v)),
      () => {},
    );
  }, []);
  const { status } = ctx;
  return (
    <>
      <PageHeader title="Sobre e atualização" />
      <div className="page-body scroll">
        <div className="about">
          <div className="about-brand">
            <LogoMark size={48} />
            <Wordmark height={26} />
          </div>
          <dl className="kv">
            <dt>App da bandeja</dt>
            <dd className="mono">{version}</dd>
            <dt>Serviço</dt>
            <dd className="mono">{status?.version ?? "sem resposta"}</dd>
          </dl>
          {status && <UpdateCard status={status} canMutate={ctx.link.can_mutate} />}
          <p className="muted small">
            Este app só mostra e opera o serviço OvraAgent. Fechar o ícone não para a impressão: o serviço continua rodando mesmo sem ninguém
            logado. O app também se atualiza sozinho pelo serviço, entre trabalhos.
          </p>
          <div className="row gap8">
            <button type="button" className="btn" onClick={() => void invoke("open_panel").catch(() => {})}>
              Abrir painel na web
            </button>
            <button type="button" className="btn btn-ghost" onClick={() => void invoke("quit").catch(() => {})}>
              Fechar ícone
            </button>
          </div>
        </div>
      </div>
    </>
  );
}

export function UpdateCard({ status, canMutate, now = Date.now() }: { status: Status; canMutate: boolean; now?: number }) {
  const [error, setError] = useState<string | null>(null);
  const u = status.update;
  if (!u || !u.available)
    return (
      <div className="card row gap8" data-testid="update-card">
        <Check size={16} className="tone-ok" />
        <span>Agente em dia. O serviço confere versões novas de tempos em tempos.</span>
      </div>
    );
  const deferral = activeDeferral(u.defer_until, now);
  const notes = releaseNotes(u.notes).slice(0, 6);
  const defer = (until: number | null) =>
    agentCall(Method.updateDefer, { until_unix: until }).then(
      () => setError(null),
      (e) => setError(agentErrorText(e)),
    );
  const q = status.queue_len;
  return (
    <div className="card update-card" data-testid="update-card">
      <div className="row gap8">
        <span className="mono muted">{status.version}</span>
        <ArrowRight size={14} className="muted" />
        <span className="mono tone-brand version-tag">{u.available}</span>
      </div>
      <h2 className="update-title">
        {u.applying ? "Instalando a versão nova" : u.staged ? "Nova versão pronta para instalar" : "Nova versão disponível"}
      </h2>
      {notes.length > 0 && (
        <ul className="notes">
          {notes.map((n, i) => (
            <li key={i}>{n}</li>
          ))}
        </ul>
      )}
      <div className="update-box">
        {u.staged ? (
          <>
            <div className="tone-ok inline">
              <Check size={13} /> Baixado{u.size != null ? ` · ${formatMegabytes(u.size)}` : ""}
            </div>
            <div className="tone-ok inline">
              <Check size={13} /> Assinatura Ovra verificada
              {u.sha256 ? (
                <>
                  {" · sha256 "}
                  <span className="mono">{shortHash(u.sha256)}</span>
                </>
              ) : null}
            </div>
          </>
        ) : (
          <div className="muted">Baixando e conferindo a assinatura…</div>
        )}
        <div className="tone-warn inline">
          <Clock size={13} />{" "}
          {deferral
            ? `Agendada para ${formatDeferral(deferral)}`
            : q > 0
              ? `Espera a fila esvaziar (${q} ${q === 1 ? "trabalho" : "trabalhos"}) e reinicia em poucos segundos`
              : "Entra na próxima folga, sem trabalhos na fila"}
        </div>
      </div>
      {u.last_error && <Banner kind="error">{u.last_error}</Banner>}
      {error && <Banner kind="error">{error}</Banner>}
      {!u.applying && (
        <div className="row gap8 end">
          <button type="button" className="btn" disabled={!canMutate} onClick={() => defer(nextTwoAm())}>
            Esta noite, 02:00
          </button>
          <button type="button" className="btn btn-primary" disabled={!canMutate || (!deferral && !u.staged)} onClick={() => defer(null)}>
            Atualizar agora
          </button>
        </div>
      )}
    </div>
  );
}
