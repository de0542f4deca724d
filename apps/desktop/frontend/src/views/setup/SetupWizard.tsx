import { useCallback, useEffect, useState } from "react";
import { motion } from "motion/react";
import { Check, Copy, Minus, Printer as PrinterIcon, ShieldCheck, X } from "lucide-react";
import { currentWindow, invoke } from "../../shell/bridge";
import { agentCall, agentErrorText } from "../../shell/agent";
import { useAgentLink, usePrinters } from "../../shell/hooks";
import { copyText } from "../../lib/copy";
import { DEFAULT_API_URL, prepareDetail, sampleRequest, STATION_TOKEN_PREFIX } from "../../lib/setup";
import type { Printer, SetupInfo, StepResult, Task } from "../../lib/types";
import { Banner, KeepEnd, LogoMark, NetworkScanBox, PageSwap, PrinterArt, Switch, Wordmark } from "../../ui/components";
import { ease, fadeUp, spring, stagger } from "../../ui/motion";
import { Confetti, ContinueButton, LabelIllustration, StepFoot, StepHeading, SuccessDisc, TaskList } from "./parts";
import { AccountStep } from "./AccountStep";
import { Method } from "../../shell/methods.gen";

const STEPS = [
  { label: "Termos", sub: "o essencial em 30 s", hint: "Logs nunca guardam o conteúdo impresso. Etiquetas e PDFs passam e somem." },
  {
    label: "Instalação",
    sub: "serviço do systemd",
    hint: "O serviço roda como sistema e imprime mesmo sem ninguém logado. Fechar o ícone não para a impressão.",
  },
  {
    label: "Conta",
    sub: "pareamento por código",
    hint: "Sem senha e sem token para copiar. O código vale 10 minutos e só funciona nesta máquina.",
  },
  {
    label: "Impressoras",
    sub: "descoberta e teste",
    hint: "ZPL vai direto para a etiquetadora; PDF sai pelo CUPS, sem abrir janela.",
  },
  { label: "Pronto", sub: "primeira etiqueta", hint: `Para mais bancadas: instale o .deb, passe o token ${STATION_TOKEN_PREFIX}… a sudo ovra-agent pair --token - pela entrada padrão e rode sudo ovra-agent install; sem perguntas.` },
];

export type StepNav = { back: () => void; next: () => void };

export function SetupWizard() {
  const [info, setInfo] = useState<SetupInfo | null>(null);
  const [step, setStep] = useState(-1);
  const [name, setName] = useState("");
  useEffect(() => {
    invoke<SetupInfo>("setup_info").then(
      (i) => {
        setInfo(i);
        setName(i?.hostname ?? "");
      },
      () => {},
    );
  }, []);
  // paired during this run: a later visit of the account step must not offer the name again
  const [pairedNow, setPairedNow] = useState(false);
  const markPaired = useCallback(() => setPairedNow(true), []);
  const nav: StepNav = { back: () => setStep((s) => s - 1), next: () => setStep((s) => Math.min(4, s + 1)) };

  return (
    <div className="setup">
      {step < 0 ? (
        <WelcomeScreen version={info?.version ?? ""} onStart={() => setStep(0)} />
      ) : (
        <div className="s-frame">
          <aside className="s-side">
            <div className="s-brand">
              <LogoMark size={24} />
              <span style={{ color: "#F3F1EE" }}>
                <Wordmark height={15} />
              </span>
            </div>
            <ol className="stepper" aria-label="Etapas">
              {STEPS.map((s, i) => {
                const state = i < step ? "done" : i === step ? "current" : "later";
                return (
                  <li key={i} className={`step step-${state}`} aria-current={state === "current" ? "step" : undefined}>
                    <div className="step-track">
                      <span className={`step-dot ${state}`}>
                        {state === "done" && <Check size={12} strokeWidth={3} />}
                        {state === "current" && <span className="step-core" />}
                      </span>
                      {i < STEPS.length - 1 && (
                        <span className="step-line">
                          <motion.span
                            className="step-line-fill"
                            initial={false}
                            animate={{ scaleY: i < step ? 1 : 0 }}
                            transition={{ duration: 0.5, ease: ease.standard, delay: 0.15 }}
                          />
                        </span>
                      )}
                    </div>
                    <div className="step-text">
                      <div className="step-label">{s.label}</div>
                      <div className="step-sub">{s.sub}</div>
                    </div>
                  </li>
                );
              })}
            </ol>
            <span className="grow" />
            <div className="s-hint">
              <ShieldCheck size={16} color="#FF7A2E" />
              <span>{STEPS[step].hint}</span>
            </div>
          </aside>
          <div className="s-main">
            <WindowBar />
            <PageSwap id={step} className="s-page">
              {step === 0 && <TermsStep nav={{ ...nav, back: () => setStep(-1) }} />}
              {step === 1 && <PrepareStep info={info} nav={nav} />}
              {step === 2 && <AccountStep info={info} paired={!!info?.paired || pairedNow} onPaired={markPaired} name={name} setName={setName} nav={nav} />}
              {step === 3 && <PrintersStep nav={nav} />}
              {step === 4 && <FinishStep info={info} name={name} />}
            </PageSwap>
          </div>
        </div>
      )}
    </div>
  );
}

function WindowBar() {
  return (
    <div className="s-winbar" data-drag-region>
      <span className="grow" />
      <button type="button" className="s-winbtn" aria-label="Minimizar" title="Minimizar" onClick={() => void currentWindow.minimize().catch(() => {})}>
        <Minus size={14} />
      </button>
      <button type="button" className="s-winbtn s-winbtn-close" aria-label="Fechar" title="Fechar" onClick={() => void currentWindow.close().catch(() => {})}>
        <X size={15} />
      </button>
    </div>
  );
}

function WelcomeScreen({ version, onStart }: { version: string; onStart: () => void }) {
  const items: [string, string][] = [
    ["Instalamos o serviço", ": roda em segundo plano, mesmo sem ninguém logado."],
    ["Você aprova no navegador", ", sem copiar token, com um código de 6 caracteres."],
    ["Achamos suas impressoras", ": Zebra, térmicas e laser, e imprimimos um teste."],
  ];
  return (
    <div className="s-frame welcome">
      <aside className="s-side welcome-side">
        <div className="s-brand">
          <LogoMark size={28} />
          <span style={{ color: "#F3F1EE" }}>
            <Wordmark height={16} />
          </span>
        </div>
        <div className="welcome-art">
          <LabelIllustration />
        </div>
        <p className="welcome-line">ZPL direto na Zebra, PDF silencioso e uma fila que não perde trabalho, mesmo sem internet.</p>
      </aside>
      <div className="s-main">
        <WindowBar />
        <motion.div className="s-page welcome-main" variants={stagger(0.08, 0.1)} initial="hidden" animate="show">
          <motion.div variants={fadeUp} className="welcome-kicker">
            Instalador · versão {version}
          </motion.div>
          <motion.h1 variants={fadeUp} className="welcome-title">
            Imprima de qualquer sistema, nesta bancada.
          </motion.h1>
          <motion.p variants={fadeUp} className="welcome-lead">
            Em cerca de 2 minutos este computador vira uma estação do Ovra. O que vai acontecer:
          </motion.p>
          <ol className="welcome-list">
            {items.map(([head, rest], i) => (
              <motion.li variants={fadeUp} key={i}>
                <span className="welcome-num">{i + 1}</span>
                <span>
                  <strong>{head}</strong>
                  {rest}
                </span>
              </motion.li>
            ))}
          </ol>
          <span className="grow" />
          <motion.div variants={fadeUp} className="s-foot">
            <span className="s-muted small">Debian 12 ou mais novo · pede permissão de administrador uma vez</span>
            <div className="s-foot-actions">
              <button type="button" className="sbtn sbtn-secondary" onClick={() => void currentWindow.close().catch(() => {})}>
                Cancelar
              </button>
              <button type="button" className="sbtn sbtn-primary" onClick={onStart}>
                Começar
              </button>
            </div>
          </motion.div>
        </motion.div>
      </div>
    </div>
  );
}

const TERMS: [string, string][] = [
  ["O que fica neste computador", "Fila em disco e logs dos últimos dias. Nada do que é impresso fica guardado."],
  ["O que sai daqui", "Nome e estado das impressoras, versão e sistema. Sempre por conexão criptografada."],
  ["Atualizações assinadas", "O agente confere assinatura e sha256 antes de trocar de versão e espera a fila esvaziar."],
];

function TermsStep({ nav }: { nav: StepNav }) {
  const [accepted, setAccepted] = useState(false);
  return (
    <>
      <StepHeading index={0} title="O combinado, em três linhas" />
      <motion.ul className="terms" variants={stagger(0.06)} initial="hidden" animate="show">
        {TERMS.map(([head, text]) => (
          <motion.li key={head} variants={fadeUp} className="term">
            <span className="term-tile">
              <Check size={16} color="#C8430B" />
            </span>
            <div>
              <strong>{head}</strong>
              <p className="s-text2">{text}</p>
            </div>
          </motion.li>
        ))}
      </motion.ul>
      <label className="accept">
        <Switch on={accepted} onChange={() => setAccepted((a) => !a)} label="Li e aceito os termos de uso e a política de privacidade do Ovra" />
        <span>Li e aceito os termos de uso e a política de privacidade do Ovra</span>
      </label>
      <span className="grow" />
      <StepFoot onBack={nav.back}>
        <ContinueButton disabled={!accepted} onClick={nav.next} />
      </StepFoot>
    </>
  );
}

type PrepTask = Task & { step: "version" | "prepare" };

function PrepareStep({ info, nav }: { info: SetupInfo | null; nav: StepNav }) {
  const [tasks, setTasks] = useState<PrepTask[]>([
    { label: "Conferir o agente instalado", state: "idle", step: "version" },
    { label: 'Criar o grupo "ovra-operadores" e incluir você', state: "idle", step: "prepare" },
  ]);
  const running = tasks.some((t) => t.state === "run");
  const failed = tasks.some((t) => t.state === "fail");
  const allOk = tasks.every((t) => t.state === "ok");
  const put = (i: number, t: Partial<PrepTask>) => setTasks((ts) => ts.map((x, j) => (j === i ? { ...x, ...t } : x)));

  const run = async () => {
    for (let i = 0; i < tasks.length; i++) {
      const t = tasks[i];
      if (t.state === "ok") continue;
      put(i, { state: "run", detail: undefined });
      let r: StepResult;
      try {
        r = await invoke<StepResult>("setup_step", { step: t.step });
      } catch (e) {
        r = { ok: false, output: "", error: agentErrorText(e), json: null };
      }
      if (!r.ok) {
        put(i, { state: "fail", detail: r.error || "falhou" });
        return;
      }
      const detail = t.step === "version" ? r.output.trim() || info?.agent || "" : prepareDetail(r.json);
      put(i, { state: "ok", detail });
    }
  };

  return (
    <>
      <StepHeading
        index={1}
        title="Preparar este computador"
        lead={
          <>
            O Ovra fica em <span className="mono">/usr/bin</span> e guarda fila e logs em <span className="mono">/var/lib/ovra</span>
            , com acesso só para o sistema e administradores.
          </>
        }
      />
      <TaskList tasks={tasks} />
      {info?.service_installed && (
        <Banner kind="neutral">O serviço OvraAgent já existe nesta máquina: ele é atualizado e reiniciado no fim do pareamento.</Banner>
      )}
      <span className="grow" />
      <StepFoot onBack={nav.back} backDisabled={running}>
        {allOk ? (
          <ContinueButton onClick={nav.next} />
        ) : (
          <button type="button" className="sbtn sbtn-primary" disabled={running} onClick={() => void run()}>
            {running ? "Preparando…" : failed ? "Tentar de novo" : "Preparar"}
          </button>
        )}
      </StepFoot>
    </>
  );
}

type TestState = "idle" | "sending" | "ask" | "yes" | "no" | { error: string };

function PrinterTestRow({ printer }: { printer: Printer }) {
  const [state, setState] = useState<TestState>("idle");
  const test = () => {
    setState("sending");
    agentCall(Method.printersTest, { printer: printer.system_name }).then(
      () => setState("ask"),
      (e) => setState({ error: agentErrorText(e) }),
    );
  };
  return (
    <motion.li variants={fadeUp} className="s-printer">
      <span className="s-printer-art">
        <PrinterArt printer={printer} size={28} />
      </span>
      <div className="s-printer-text">
        <KeepEnd className="strong" text={printer.system_name} />
        <div className="s-muted small">
          {printer.kind === "zpl" ? "Etiqueta (ZPL)" : "Documento (PDF)"}
          {typeof state === "object" && <span className="tone-error"> · {state.error}</span>}
          {state === "no" && <span className="tone-warn"> · confira papel, ribbon e cabo, e teste de novo</span>}
        </div>
      </div>
      {state === "ask" ? (
        <motion.div className="ask" initial={{ opacity: 0, x: 12 }} animate={{ opacity: 1, x: 0 }}>
          <span>Saiu certinho?</span>
          <button type="button" className="sbtn sbtn-secondary sbtn-sm" onClick={() => setState("yes")}>
            Sim
          </button>
          <button type="button" className="sbtn sbtn-secondary sbtn-sm" onClick={() => setState("no")}>
            Não
          </button>
        </motion.div>
      ) : state === "yes" ? (
        <motion.span className="tone-ok inline strong" initial={{ scale: 0.6, opacity: 0 }} animate={{ scale: 1, opacity: 1 }} transition={spring}>
          <Check size={15} /> Testada
        </motion.span>
      ) : (
        <button type="button" className="sbtn sbtn-secondary sbtn-sm" disabled={state === "sending"} onClick={test}>
          <PrinterIcon size={14} />
          {state === "sending" ? "Enviando…" : "Testar"}
        </button>
      )}
    </motion.li>
  );
}

function PrintersStep({ nav }: { nav: StepNav }) {
  const link = useAgentLink();
  const { data } = usePrinters();
  const printers = data?.printers ?? null;
  return (
    <>
      <StepHeading
        index={3}
        title="Suas impressoras"
        lead="Estas são as impressoras do CUPS. Etiquetadora ligada só na rede? Procure abaixo. Imprima um teste em cada uma para conferir."
      />
      <div className="s-scroll scroll">
        {printers === null ? (
          <div className="skeletons">
            {[0, 0.15, 0.3].map((d) => (
              <div key={d} className="skeleton" style={{ height: 54, animationDelay: `${d}s` }} />
            ))}
            {!link.linked && <p className="s-muted small">Esperando o serviço responder…</p>}
          </div>
        ) : printers.length === 0 ? (
          <Banner kind="warn">Nenhuma impressora no CUPS. Procure na rede abaixo ou instale o driver da impressora.</Banner>
        ) : (
          <motion.ul className="s-printers scroll" variants={stagger(0.14)} initial="hidden" animate="show">
            {printers.map((p) => (
              <PrinterTestRow key={p.system_name} printer={p} />
            ))}
          </motion.ul>
        )}
        <NetworkScanBox setup />
      </div>
      <StepFoot onBack={nav.back}>
        <ContinueButton label={printers && printers.length > 0 ? "Continuar" : "Pular"} onClick={nav.next} />
      </StepFoot>
    </>
  );
}

function FinishStep({ info, name }: { info: SetupInfo | null; name: string }) {
  const server = info?.server ?? DEFAULT_API_URL;
  const [copied, setCopied] = useState(false);
  const sample = sampleRequest(server);
  return (
    <>
      <div className="finish-head">
        <Confetti />
        <SuccessDisc halo />
        <div>
          <div className="s-kicker">Etapa 5 de 5</div>
          <h1 className="s-title">Pronto para imprimir</h1>
        </div>
      </div>
      <motion.dl className="finish-kv" variants={stagger(0.06, 0.3)} initial="hidden" animate="show">
        <motion.div variants={fadeUp}>
          <dt>Estação</dt>
          <dd>{name}</dd>
        </motion.div>
        <motion.div variants={fadeUp}>
          <dt>Servidor</dt>
          <dd className="mono">{server}</dd>
        </motion.div>
        <motion.div variants={fadeUp}>
          <dt>Serviço</dt>
          <dd>OvraAgent rodando, inicia com o sistema</dd>
        </motion.div>
      </motion.dl>
      <div className="code-card">
        <div className="code-card-head">
          <span>Primeira etiqueta pela API</span>
          <button
            type="button"
            className="sbtn sbtn-ghost sbtn-sm code-copy"
            onClick={() =>
              copyText(sample).then(
                () => setCopied(true),
                () => {},
              )
            }
          >
            {copied ? <Check size={14} /> : <Copy size={14} />}
            {copied ? "Copiado" : "Copiar"}
          </button>
        </div>
        <pre className="code selectable mono" data-testid="sample">
          {sample}
        </pre>
      </div>
      <span className="grow" />
      <div className="s-foot">
        <span className="s-muted small">O ícone do Ovra fica perto do relógio.</span>
        <button type="button" className="sbtn sbtn-primary" onClick={() => void invoke("setup_finish").catch(() => {})}>
          Abrir Ovra
        </button>
      </div>
    </>
  );
}
