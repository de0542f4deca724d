import { useEffect, useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { MonitorDown, Plus, RefreshCw, Trash2 } from "lucide-react";
import type { PageContext } from "./context";
import { autostart } from "../../shell/bridge";
import { agentCall, agentErrorText, UNAVAILABLE_TEXT } from "../../shell/agent";
import { useAgentData } from "../../shell/hooks";
import { editableSettings, LOG_LEVELS, numberOf, validateSettings, type Editable } from "../../lib/settings";
import type { NetworkPrinter } from "../../lib/types";
import { AlertIcon, Banner, KeepEnd, PageHeader, Switch } from "../../ui/components";
import { spring } from "../../ui/motion";
import { Method } from "../../shell/methods.gen";

const EMPTY_ROW: NetworkPrinter = { name: "", host: "", port: 9100, kind: "zpl" };

export function SettingsPage({ ctx }: { ctx: PageContext }) {
  const { link } = ctx;
  const can = link.can_mutate;
  const { data: cfg, reload } = useAgentData<Record<string, unknown>>(Method.configGet);
  const [work, setWork] = useState<Editable | null>(null);
  const [state, setState] = useState<"idle" | "saving" | "restart">("idle");
  const [error, setError] = useState<string | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [row, setRow] = useState<NetworkPrinter>(EMPTY_ROW);

  useEffect(() => {
    if (cfg) setWork(editableSettings(cfg));
  }, [cfg]);

  if (!cfg || !work)
    return (
      <>
        <PageHeader title="Configurações" />
        <div className="page-body">
          <p className="muted">{link.linked ? "Carregando…" : UNAVAILABLE_TEXT}</p>
        </div>
      </>
    );

  const loaded = editableSettings(cfg);
  const dirty = JSON.stringify(work) !== JSON.stringify(loaded);
  const invalid = validateSettings(work);
  const set = (patch: Partial<Editable>) => setWork({ ...work, ...patch });

  const save = () => {
    setState("saving");
    agentCall(Method.configSet, work).then(
      () => {
        setError(null);
        setState("restart");
        reload();
      },
      (e) => {
        setError(agentErrorText(e));
        setState("idle");
      },
    );
  };
  const install = (p: NetworkPrinter) => {
    setInstalling(p.name);
    agentCall(Method.printersInstall, { name: p.name, host: p.host, port: p.port, kind: p.kind }).then(
      () => {
        setError(null);
        setState("restart");
        setInstalling(null);
        reload();
      },
      (e) => {
        setError(agentErrorText(e));
        setInstalling(null);
      },
    );
  };
  const reconnect = () =>
    agentCall(Method.reconnect).then(
      () => {},
      (e) => setError(agentErrorText(e)),
    );
  const add = () => {
    set({ network_printers: [...work.network_printers, { name: row.name.trim(), host: row.host.trim(), port: row.port, kind: "zpl" }] });
    setRow(EMPTY_ROW);
  };
  const barText = invalid ?? error ?? "Alterações não salvas";

  return (
    <>
      <PageHeader title="Configurações" sub="Nome da estação, impressoras de rede e intervalo de consulta." />
      <div className="page-body scroll settings-body">
        {state === "restart" && (
          <Banner kind="warn" icon={<RefreshCw size={13} />}>
            Salvo. O serviço reiniciou com a configuração nova.
          </Banner>
        )}
        {!can && <Banner kind="neutral">Só leitura: para mudar, seu usuário precisa estar no grupo "ovra-operadores".</Banner>}
        <section className="card section">
          <h2 className="section-title">Conexão</h2>
          <div className="field">
            <label htmlFor="station-name">Nome da estação</label>
            <input id="station-name" className="input" disabled={!can} value={work.station_name} onChange={(e) => set({ station_name: e.target.value })} />
          </div>
          <div className="field">
            <span />
            <div>
              <button type="button" className="btn" disabled={!can} onClick={reconnect}>
                <RefreshCw size={13} /> Reconectar agora
              </button>
            </div>
          </div>
        </section>
        <section className="card section">
          <h2 className="section-title">Impressoras de rede</h2>
          <p className="muted small">
            Impressoras que o Ovra usa direto pela porta 9100. "Instalar no CUPS" cadastra com driver, para imprimir PDF e aparecer nos outros
            programas.
          </p>
          {work.network_printers.map((p, i) => (
            <div className="np-row" key={i} data-testid="np-row">
              <KeepEnd className="strong" text={p.name} />
              <span className="mono ellipsis">{p.host}</span>
              <span className="mono">{p.port}</span>
              <span className="mono">{String(p.kind).toUpperCase()}</span>
              <button
                type="button"
                className="btn btn-sm"
                disabled={!can || dirty || installing !== null}
                title={dirty ? "Salve as mudanças antes de instalar" : undefined}
                onClick={() => install(p)}
              >
                <MonitorDown size={13} />
                {installing === p.name ? "Instalando…" : "Instalar no CUPS"}
              </button>
              <button
                type="button"
                className="btn btn-sm btn-ghost"
                aria-label={`Remover ${p.name}`}
                disabled={!can}
                onClick={() => set({ network_printers: work.network_printers.filter((_, j) => j !== i) })}
              >
                <Trash2 size={13} />
              </button>
            </div>
          ))}
          {can && (
            <div className="np-add">
              <input className="input" aria-label="Nome" placeholder="Nome (ex.: Zebra expedição)" value={row.name} onChange={(e) => setRow({ ...row, name: e.target.value })} />
              <input className="input mono" aria-label="IP" placeholder="192.168.0.50" value={row.host} onChange={(e) => setRow({ ...row, host: e.target.value })} />
              <input
                className="input"
                aria-label="Porta"
                type="number"
                value={String(row.port)}
                onChange={(e) => setRow({ ...row, port: numberOf(e.target.value) })}
              />
              <button type="button" className="btn" disabled={!row.name.trim() || !row.host.trim()} onClick={add}>
                <Plus size={13} /> Adicionar
              </button>
            </div>
          )}
        </section>
        <AutostartSection />
        <section className="card section">
          <h2 className="section-title">Avançado</h2>
          <div className="field">
            <label htmlFor="log-level">Nível de log</label>
            <select id="log-level" className="input w160" disabled={!can} value={work.log_level} onChange={(e) => set({ log_level: e.target.value })}>
              {LOG_LEVELS.map((l) => (
                <option key={l} value={l}>
                  {l}
                </option>
              ))}
            </select>
          </div>
          <div className="field">
            <label htmlFor="poll">Intervalo do polling (s)</label>
            <input
              id="poll"
              className="input w160"
              type="number"
              min={1}
              max={3600}
              disabled={!can}
              value={String(work.poll_interval_secs)}
              onChange={(e) => set({ poll_interval_secs: numberOf(e.target.value) })}
            />
          </div>
        </section>
        <section className="card section">
          <h2 className="section-title">Remover desta bancada</h2>
          <p className="muted">Desinstala o serviço e o app. Dá para desconectar a estação da conta no mesmo passo.</p>
          <div>
            <button type="button" className="btn btn-danger" onClick={() => ctx.go("remove")}>
              Remover desta bancada
            </button>
          </div>
        </section>
      </div>
      <AnimatePresence>
        {dirty && (
          <motion.div className="savebar" role="region" aria-label="Alterações" initial={{ y: 80, opacity: 0 }} animate={{ y: 0, opacity: 1 }} exit={{ y: 80, opacity: 0 }} transition={spring}>
            {(invalid || error) && <AlertIcon />}
            <span className="savebar-text" data-testid="savebar-text">
              {barText}
            </span>
            <button type="button" className="btn btn-ghost savebar-undo" onClick={() => setWork(loaded)}>
              Desfazer
            </button>
            <button type="button" className="btn btn-primary" disabled={!!invalid || state === "saving"} onClick={save}>
              {state === "saving" ? "Salvando…" : "Salvar"}
            </button>
          </motion.div>
        )}
      </AnimatePresence>
    </>
  );
}

export function AutostartSection() {
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    autostart.isEnabled().then(
      (v) => setOn(!!v),
      () => setOn(null),
    );
  }, []);
  const toggle = () => {
    if (on === null) return;
    const want = !on;
    (want ? autostart.enable() : autostart.disable()).then(
      () => {
        setOn(want);
        setError(null);
      },
      (e) => setError(agentErrorText(e)),
    );
  };
  return (
    <section className="card section">
      <h2 className="section-title">Comportamento</h2>
      <div className="field">
        <span>Abrir o Ovra ao entrar na sessão</span>
        <div className="row gap8">
          <Switch on={!!on} disabled={on === null} onChange={toggle} label="Abrir o Ovra ao entrar na sessão" />
          <span className="muted small">Só o ícone da bandeja. O serviço imprime de qualquer jeito, mesmo sem ninguém logado.</span>
        </div>
      </div>
      {error && <Banner kind="error">{error}</Banner>}
    </section>
  );
}
