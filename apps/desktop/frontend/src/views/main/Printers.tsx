import { useState } from "react";
import { motion } from "motion/react";
import { Check, Printer as PrinterIcon, RefreshCw } from "lucide-react";
import { agentCall, agentErrorText } from "../../shell/agent";
import { useHistory, usePrinters } from "../../shell/hooks";
import { printerStateLabel } from "../../lib/status";
import { isToday } from "../../lib/format";
import type { HistoryEntry, Printer } from "../../lib/types";
import { AlertIcon, Banner, KeepEnd, NetworkScanBox, NoDataState, PageHeader, PrinterArt, ToneIcon } from "../../ui/components";
import type { PageContext } from "./context";
import { fadeUp, stagger } from "../../ui/motion";
import { Method } from "../../shell/methods.gen";

export const CONNECTION_LABEL: Record<string, string> = {
  usb: "USB",
  network: "Rede (TCP 9100)",
  spooler: "CUPS",
};

const ADVICE: Record<string, string> = {
  error: "A impressora avisou erro. Confira papel, ribbon e tampa, depois imprima um teste.",
  offline: "O CUPS não fala com a impressora. Confira cabo, energia e rede.",
};

export function PrintersPage({ ctx }: { ctx: PageContext }) {
  const { data, error: loadError, reload } = usePrinters();
  const history = useHistory(500).data?.items ?? [];
  const printers = data?.printers ?? [];
  const [selected, setSelected] = useState<string | null>(null);
  const [rescan, setRescan] = useState<{ busy: boolean; note: string | null; error: boolean }>({ busy: false, note: null, error: false });
  const shown = printers.find((p) => p.system_name === selected) ?? printers[0] ?? null;

  const doRescan = () => {
    setRescan({ busy: true, note: null, error: false });
    agentCall<{ printers: unknown[] }>(Method.printersRescan).then(
      (r) => {
        const n = r?.printers?.length ?? 0;
        setRescan({ busy: false, note: n === 1 ? "1 impressora encontrada" : `${n} impressoras encontradas`, error: false });
        reload();
      },
      (e) => setRescan({ busy: false, note: agentErrorText(e), error: true }),
    );
  };

  return (
    <>
      <PageHeader
        title="Impressoras"
        sub="As do CUPS aparecem sozinhas. As de rede sem driver, procure abaixo."
        actions={
          <>
            {rescan.note && <span className={`small ${rescan.error ? "tone-error" : "muted"}`}>{rescan.note}</span>}
            <button type="button" className="btn" disabled={rescan.busy} onClick={doRescan}>
              <RefreshCw size={13} className={rescan.busy ? "spin" : undefined} />
              {rescan.busy ? "Procurando…" : "Procurar de novo"}
            </button>
          </>
        }
      />
      <div className="page-body page-body-fill">
        <div className="card">
          <NetworkScanBox />
        </div>
        {!data ? (
          <NoDataState linked={ctx.link.linked} error={loadError} />
        ) : printers.length === 0 ? (
          <div className="empty">
            <PrinterIcon size={28} />
            <div className="empty-title">Nenhuma impressora encontrada</div>
            <div>Instale o driver da impressora no CUPS ou use Procurar na rede acima.</div>
          </div>
        ) : (
          <div className="printers-grid">
            <motion.ul className="printer-list scroll" variants={stagger(0.14)} initial="hidden" animate="show">
              {printers.map((p) => {
                const st = printerStateLabel(p);
                const on = shown?.system_name === p.system_name;
                return (
                  <motion.li key={p.system_name} variants={fadeUp}>
                    <button type="button" className={`printer-item${on ? " selected" : ""}`} aria-pressed={on} onClick={() => setSelected(p.system_name)}>
                      <span className="well-32">
                        <PrinterArt printer={p} />
                      </span>
                      <span className="printer-item-text">
                        <KeepEnd className="strong" text={p.system_name} />
                        <span className={`small tone-${st.tone} printer-item-state`}>
                          <ToneIcon tone={st.tone} /> {st.text}
                          {p.default && <span className="muted"> · padrão</span>}
                        </span>
                      </span>
                    </button>
                  </motion.li>
                );
              })}
            </motion.ul>
            {shown && (
              <PrinterDetail
                key={shown.system_name}
                printer={shown}
                today={history.filter((e) => e.printer === shown.system_name && isToday(e.finished_at))}
              />
            )}
          </div>
        )}
      </div>
    </>
  );
}

function PrinterDetail({ printer, today }: { printer: Printer; today: HistoryEntry[] }) {
  const [format, setFormat] = useState<string>(printer.kind);
  const [test, setTest] = useState<"idle" | "sending" | "sent" | { error: string }>("idle");
  const advice = ADVICE[printer.state];
  const conn = CONNECTION_LABEL[printer.connection] ?? printer.connection;

  const send = () => {
    setTest("sending");
    agentCall(Method.printersTest, { printer: printer.system_name, format }).then(
      () => setTest("sent"),
      (e) => setTest({ error: agentErrorText(e) }),
    );
  };

  return (
    <motion.div className="card printer-detail scroll" initial={{ opacity: 0, x: 8 }} animate={{ opacity: 1, x: 0 }} data-testid="printer-detail">
      <div className="detail-head">
        <span className="art-box">
          <PrinterArt printer={printer} size={40} />
        </span>
        <div className="detail-title">
          <KeepEnd className="detail-name" text={printer.system_name} />
          <div className="muted small">
            {printer.kind === "zpl" ? "Etiquetadora (ZPL)" : "Documento (PDF)"} · {conn}
          </div>
        </div>
      </div>
      {advice &&
        (printer.state === "error" ? (
          <Banner kind="error" icon={<AlertIcon />}>
            {advice}
          </Banner>
        ) : (
          <Banner kind="warn">{advice}</Banner>
        ))}
      <div className="mini-tiles">
        <div className="mini-tile">
          <div className="tile-caption">Impressas hoje</div>
          <div className="mini-value">{today.filter((e) => e.outcome === "done").length}</div>
        </div>
        <div className="mini-tile">
          <div className="tile-caption">Falhas hoje</div>
          <div className="mini-value">{today.filter((e) => e.outcome === "failed").length}</div>
        </div>
      </div>
      <dl className="kv">
        <dt>Conexão</dt>
        <dd>{conn}</dd>
        {printer.address && (
          <>
            <dt>Endereço</dt>
            <dd className="mono">{printer.address}</dd>
          </>
        )}
        <dt>Driver</dt>
        <dd>{printer.driver || "sem driver (envio direto)"}</dd>
        <dt>Padrão do CUPS</dt>
        <dd>{printer.default ? "sim" : "não"}</dd>
      </dl>
      <div className="test-row">
        <div className="chips" role="group" aria-label="Formato do teste">
          {["zpl", "pdf"].map((f) => (
            <button key={f} type="button" className={`chip${format === f ? " chip-on" : ""}`} aria-pressed={format === f} onClick={() => setFormat(f)}>
              {f.toUpperCase()}
            </button>
          ))}
        </div>
        <button type="button" className="btn btn-primary" disabled={test === "sending"} onClick={send}>
          <PrinterIcon size={14} />
          {test === "sending" ? "Enviando…" : "Imprimir teste"}
        </button>
        {test === "sent" && (
          <motion.span className="tone-ok small sent-note" initial={{ scale: 0.6, opacity: 0 }} animate={{ scale: 1, opacity: 1 }}>
            <Check size={14} /> Saiu? Confira na impressora.
          </motion.span>
        )}
      </div>
      {typeof test === "object" && <Banner kind="error">{test.error}</Banner>}
    </motion.div>
  );
}
