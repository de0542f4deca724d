import { useEffect, useRef, useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { Copy, ExternalLink, KeyRound, X } from "lucide-react";
import { invoke, listen } from "../../shell/bridge";
import { agentErrorText } from "../../shell/agent";
import { useCountdown } from "../../shell/hooks";
import { copyText } from "../../lib/copy";
import { codeKeys, hostOf, STATION_TOKEN_PREFIX, tokenHint, tokenUsable } from "../../lib/setup";
import type { SetupInfo, StepResult, Task } from "../../lib/types";
import { Banner } from "../../ui/components";
import { spring } from "../../ui/motion";
import howtoVideo from "../../assets/token-howto.webm";
import { ContinueButton, StepFoot, StepHeading, SuccessDisc, TaskList } from "./parts";
import type { StepNav } from "./SetupWizard";

type Phase = "name" | "waiting" | "linking" | "done";
type PairEvent = { event: string; code?: string; verify_url?: string; expires_at?: string; station_name?: string; message?: string };

const SERVICE_TASK: Task = { label: "Iniciar o serviço OvraAgent", state: "idle" };

export function AccountStep(props: { info: SetupInfo | null; name: string; setName: (n: string) => void; nav: StepNav }) {
  const { info, name, setName, nav } = props;
  const paired = !!info?.paired;
  const [phase, setPhase] = useState<Phase>(paired ? "done" : "name");
  const [code, setCode] = useState<{ code: string; url: string; until: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tokenOpen, setTokenOpen] = useState(false);
  const [token, setToken] = useState("");
  const [howto, setHowto] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [task, setTask] = useState<Task>(SERVICE_TASK);
  const countdown = useCountdown(phase === "waiting" ? code?.until : null);

  const startService = async () => {
    setPhase("linking");
    setTask({ ...SERVICE_TASK, state: "run" });
    let r: StepResult;
    try {
      r = await invoke<StepResult>("setup_step", { step: "install" });
    } catch (e) {
      r = { ok: false, output: "", error: agentErrorText(e), json: null };
    }
    setTask(r.ok ? { ...SERVICE_TASK, state: "ok", detail: r.output.trim() } : { ...SERVICE_TASK, state: "fail", detail: r.error || "falhou" });
    setPhase("done");
  };
  const startRef = useRef(startService);
  startRef.current = startService;

  useEffect(() => {
    const stop = listen<PairEvent>("setup:pair", (e) => {
      if (!e || typeof e !== "object") return;
      if (e.event === "code") {
        const url = String(e.verify_url ?? "");
        setCode({ code: String(e.code ?? ""), url, until: String(e.expires_at ?? "") });
        setPhase("waiting");
        void invoke("setup_open_link", { url }).catch(() => {});
      } else if (e.event === "approved") {
        if (typeof e.station_name === "string") setName(e.station_name);
        void startRef.current();
      } else if (e.event === "error") {
        setError(String(e.message ?? "falhou"));
        setPhase("name");
      }
    });
    return () => {
      stop();
      void invoke("setup_pair_cancel").catch(() => {});
    };
  }, [setName]);

  const generate = () => {
    setError(null);
    invoke("setup_pair", { name }).catch((e) => setError(agentErrorText(e)));
  };
  const useToken = async () => {
    setError(null);
    try {
      await invoke("setup_pair_cancel");
      const r = await invoke<StepResult>("setup_token", { token, name });
      if (r.ok) void startService();
      else setError(r.error || "token recusado");
    } catch {
      // the step stays as it is
    }
  };
  const reopen = () => {
    if (!code) return;
    invoke("setup_open_link", { url: code.url }).then(
      () => setNote("Aberto no navegador"),
      (e) => setNote(`Não abriu o navegador: ${agentErrorText(e)}`),
    );
  };
  const copyLink = () => {
    if (!code) return;
    copyText(code.url).then(
      () => setNote("Link copiado"),
      () => setNote(code.url),
    );
  };

  const alreadyPaired = paired && task.state === "idle";
  const keys = code ? codeKeys(code.code) : [];
  const hint = tokenHint(token);

  return (
    <>
      {(phase === "name" || phase === "waiting") && (
        <>
          {phase === "name" ? (
            <StepHeading
              index={2}
              title="Conectar à sua conta"
              lead="Vamos gerar um código e abrir o painel no navegador. Lá, alguém da sua empresa confirma o código e esta bancada entra na conta."
            />
          ) : (
            <StepHeading
              index={2}
              title="Confirme no navegador"
              lead={
                <>
                  Abrimos <strong>{hostOf(code?.url ?? "")}/parear</strong>. Entre na sua conta e confirme se o código é este:
                </>
              }
            />
          )}
          {phase === "name" && (
            <div className="s-field">
              <label htmlFor="station">Nome desta estação</label>
              <input id="station" className="s-input" value={name} onChange={(e) => setName(e.target.value)} />
              <span className="s-muted small">É assim que ela aparece no painel e nas integrações.</span>
            </div>
          )}
          {phase === "waiting" && code && (
            <>
              <div className="code-box">
                <svg className="code-border" aria-hidden="true">
                  <rect x="1" y="1" width="calc(100% - 2px)" height="calc(100% - 2px)" rx="13" pathLength="100" />
                </svg>
                <div className="beacon" aria-hidden="true">
                  <span className="beacon-ring" />
                  <span className="beacon-ring r2" />
                  <span className="beacon-core">
                    <ExternalLink size={20} color="#FF7A2E" />
                  </span>
                </div>
                <div className="code-main">
                  <div className="keys" role="img" aria-label={`Código de pareamento ${code.code}`}>
                    {keys.map((k, i) => (
                      <motion.span
                        key={`${code.code}-${i}`}
                        className={`key${i === 4 ? " gap" : ""}`}
                        initial={{ scale: 0.6, opacity: 0 }}
                        animate={{ scale: 1, opacity: 1 }}
                        transition={{ ...spring, delay: i * 0.05 }}
                      >
                        {k}
                      </motion.span>
                    ))}
                  </div>
                  <div className="code-status">
                    <strong>Aguardando confirmação</strong>
                    <span className="wait-dots" aria-hidden="true">
                      <i />
                      <i />
                      <i />
                    </span>
                    <span className="grow" />
                    <span className="s-muted small" data-testid="countdown">
                      expira em {countdown}
                    </span>
                  </div>
                </div>
              </div>
              <div className="code-actions">
                <button type="button" className="sbtn sbtn-secondary sbtn-sm" onClick={reopen}>
                  <ExternalLink size={14} /> Abrir de novo
                </button>
                <button type="button" className="sbtn sbtn-secondary sbtn-sm" onClick={copyLink}>
                  <Copy size={14} /> Copiar link
                </button>
                {note && (
                  <span className="s-muted small" role="status">
                    {note}
                  </span>
                )}
              </div>
            </>
          )}
          <div className="token-path">
            <button type="button" className="linkbtn" onClick={() => setTokenOpen((o) => !o)}>
              <KeyRound size={14} /> Prefiro colar um token
            </button>
            {tokenOpen && (
              <div className="s-field">
                <label htmlFor="token">Token da estação</label>
                <div className="row gap8">
                  <input
                    id="token"
                    className="s-input mono"
                    placeholder={`${STATION_TOKEN_PREFIX}…`}
                    value={token}
                    onChange={(e) => setToken(e.target.value)}
                  />
                  <button type="button" className="sbtn sbtn-secondary" disabled={!tokenUsable(token)} onClick={() => void useToken()}>
                    Usar token
                  </button>
                </div>
                {hint && (
                  <div className="token-hint" role="alert">
                    {hint}
                  </div>
                )}
                <div className="small">
                  Não tem o token?{" "}
                  <button type="button" className="linkbtn" onClick={() => setHowto(true)}>
                    Ver como pegar no painel
                  </button>
                </div>
              </div>
            )}
          </div>
        </>
      )}
      {(phase === "linking" || phase === "done") && (
        <>
          <StepHeading index={2} title={alreadyPaired ? "Esta bancada já está conectada" : "Conectado"} />
          <div className="success-card">
            <SuccessDisc />
            <div>
              <div className="success-name">{name}</div>
              <div className="s-text2 small">
                {alreadyPaired ? `Já pareada com ${info?.server ?? "o servidor"}.` : "Estação pareada e token guardado no cofre deste computador."}
              </div>
            </div>
          </div>
          {task.state !== "idle" && <TaskList tasks={[task]} />}
        </>
      )}
      {error && <Banner kind="error">{error}</Banner>}
      <span className="grow" />
      <StepFoot onBack={phase === "name" || phase === "done" ? nav.back : undefined}>
        {phase === "name" && (
          <button type="button" className="sbtn sbtn-primary" disabled={!name.trim()} onClick={generate}>
            Gerar código
          </button>
        )}
        {phase === "waiting" && <ContinueButton disabled />}
        {phase === "linking" && (
          <button type="button" className="sbtn sbtn-primary" disabled>
            Iniciando…
          </button>
        )}
        {phase === "done" &&
          (task.state === "fail" ? (
            <button type="button" className="sbtn sbtn-primary" onClick={() => void startService()}>
              Tentar de novo
            </button>
          ) : alreadyPaired ? (
            <>
              <button type="button" className="sbtn sbtn-secondary" onClick={() => setPhase("name")}>
                Parear de novo
              </button>
              <button type="button" className="sbtn sbtn-primary" onClick={() => void startService()}>
                Manter e continuar
              </button>
            </>
          ) : (
            <ContinueButton disabled={task.state !== "ok"} onClick={nav.next} />
          ))}
      </StepFoot>
      <AnimatePresence>{howto && <HowToDialog onClose={() => setHowto(false)} />}</AnimatePresence>
    </>
  );
}

const HOWTO_STEPS = [
  "Entre no painel do Ovra com seu e-mail e senha.",
  "No menu, abra Estações.",
  "Clique em Nova estação.",
  "Dê o nome desta bancada e clique em Criar.",
  `Copie o token (${STATION_TOKEN_PREFIX}…). Ele aparece uma vez só.`,
  "Volte aqui, cole no campo e clique em Usar token.",
];

export function HowToDialog({ onClose }: { onClose: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <motion.div className="modal-layer" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} onClick={onClose}>
      <motion.div
        className="modal-card"
        role="dialog"
        aria-modal="true"
        aria-label="Como pegar o token"
        initial={{ opacity: 0, y: 16, scale: 0.96 }}
        animate={{ opacity: 1, y: 0, scale: 1 }}
        exit={{ opacity: 0, scale: 0.98 }}
        transition={spring}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="modal-head">
          <h2>Como pegar o token no painel</h2>
          <button type="button" className="sbtn sbtn-ghost sbtn-sm" aria-label="Fechar" onClick={onClose}>
            <X size={16} /> Fechar
          </button>
        </div>
        <video className="howto-video" src={howtoVideo} muted loop autoPlay playsInline controls width={800} height={450} />
        <ol className="howto-steps">
          {HOWTO_STEPS.map((s, i) => (
            <li key={i}>
              <span className="welcome-num">{i + 1}</span>
              <span>{s}</span>
            </li>
          ))}
        </ol>
      </motion.div>
    </motion.div>
  );
}
