import { useEffect, useState } from "react";
import {
  Activity,
  Download,
  History,
  LayoutGrid,
  ListOrdered,
  Minus,
  Pause,
  Play,
  Printer,
  Settings,
  Square,
  X,
  type LucideIcon,
} from "lucide-react";
import { currentWindow, listen } from "../../shell/bridge";
import { agentCall, agentErrorText } from "../../shell/agent";
import { useAgentLink, usePrinters, useStatus } from "../../shell/hooks";
import { connectionTitle, connectionTone, overallStatus } from "../../lib/status";
import { LogoMark, PageSwap, StatusPill, Wordmark } from "../../ui/components";
import type { PageContext } from "./context";
import { OverviewPage } from "./Overview";
import { PrintersPage } from "./Printers";
import { QueuePage } from "./Queue";
import { HistoryPage } from "./History";
import { DiagnosticsPage } from "./Diagnostics";
import { AboutPage } from "./About";
import { SettingsPage } from "./Settings";
import { RemovePage } from "./Remove";
import type { LinkState, Status } from "../../lib/types";
import { Method, type MethodName } from "../../shell/methods.gen";

const NAV: { id: string; label: string; icon: LucideIcon }[] = [
  { id: "overview", label: "Visão geral", icon: LayoutGrid },
  { id: "printers", label: "Impressoras", icon: Printer },
  { id: "queue", label: "Fila local", icon: ListOrdered },
  { id: "history", label: "Histórico", icon: History },
  { id: "diagnostics", label: "Diagnóstico", icon: Activity },
  { id: "settings", label: "Configurações", icon: Settings },
];

const PAGES: Record<string, (ctx: PageContext) => React.ReactNode> = {
  overview: (c) => <OverviewPage ctx={c} />,
  printers: (c) => <PrintersPage ctx={c} />,
  queue: (c) => <QueuePage ctx={c} />,
  history: (c) => <HistoryPage ctx={c} />,
  diagnostics: (c) => <DiagnosticsPage ctx={c} />,
  settings: (c) => <SettingsPage ctx={c} />,
  about: (c) => <AboutPage ctx={c} />,
  remove: (c) => <RemovePage ctx={c} />,
};

const winOp = (op: () => Promise<unknown>) => () => void op().catch(() => {});

export function MainPanel() {
  const link = useAgentLink();
  const { data: status, reload: reloadStatus } = useStatus();
  const { data: printers } = usePrinters();
  const [page, setPage] = useState("overview");
  useEffect(() => listen<string>("nav", (p) => setPage(String(p))), []);

  const overall = overallStatus(link, status, printers ? printers.printers : null);
  const ctx: PageContext = { link, status, reloadStatus, go: setPage };
  const update = status?.update?.available;
  const render = Object.hasOwn(PAGES, page) ? PAGES[page] : null;

  return (
    <div className="main-frame">
      <div className="titlebar" data-drag-region>
        <LogoMark size={18} />
        <Wordmark height={13} />
        <span className="station-line ellipsis muted" data-drag-region>
          / {status?.station_name || "estação"}
        </span>
        <span className="titlebar-space" />
        <StatusPill tone={overall.tone} text={overall.pill} />
        <div className="winbtns">
          <button type="button" className="winbtn" aria-label="Minimizar" title="Minimizar" onClick={winOp(currentWindow.minimize)}>
            <Minus size={14} />
          </button>
          <button type="button" className="winbtn" aria-label="Maximizar" title="Maximizar" onClick={winOp(currentWindow.toggleMaximize)}>
            <Square size={12} />
          </button>
          <button
            type="button"
            className="winbtn winbtn-close"
            aria-label="Fechar para a bandeja"
            title="Fechar para a bandeja"
            onClick={winOp(currentWindow.hide)}
          >
            <X size={15} />
          </button>
        </div>
      </div>
      <div className="main-body">
        <nav className="sidenav" aria-label="Seções">
          {NAV.map((n) => (
            <NavButton
              key={n.id}
              icon={n.icon}
              label={n.label}
              current={page === n.id}
              badge={n.id === "queue" && status && status.queue_len > 0 ? String(status.queue_len) : undefined}
              onClick={() => setPage(n.id)}
            />
          ))}
          <span className="nav-space" />
          {update && (
            <NavButton icon={Download} label="Atualização" current={page === "about"} badge={update} onClick={() => setPage("about")} />
          )}
          <ConnectionCard link={link} status={status} />
        </nav>
        <main className="content-panel">
          {render && (
            <PageSwap id={page} className="page">
              {render(ctx)}
            </PageSwap>
          )}
        </main>
      </div>
    </div>
  );
}

function NavButton(props: { icon: LucideIcon; label: string; current: boolean; badge?: string; onClick: () => void }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      className={`nav-item${props.current ? " current" : ""}`}
      aria-current={props.current ? "page" : undefined}
      onClick={props.onClick}
    >
      <Icon size={16} />
      <span className="ellipsis">{props.label}</span>
      {props.badge && <span className="nav-badge mono">{props.badge}</span>}
    </button>
  );
}

function ConnectionCard({ link, status }: { link: LinkState; status: Status | null }) {
  const [error, setError] = useState<string | null>(null);
  const tone = connectionTone(link, status);
  const act = (method: MethodName, params?: unknown) =>
    agentCall(method, params).then(
      () => setError(null),
      (e) => setError(agentErrorText(e)),
    );
  const disabled = !link.can_mutate || !link.linked;
  return (
    <div className="conn-card" data-testid="connection-card">
      <div className="conn-title">
        <span className="dot" style={{ color: `var(--${tone === "neutral" ? "neutral" : tone})` }} data-tone={tone} />
        <span className="ellipsis">{connectionTitle(link, status)}</span>
      </div>
      <div className="conn-station ellipsis muted">{status?.station_name ?? ""}</div>
      {status?.paused ? (
        <button type="button" className="btn btn-sm conn-btn" disabled={disabled} onClick={() => act(Method.resume)}>
          <Play size={13} /> Retomar impressão
        </button>
      ) : (
        <button type="button" className="btn btn-sm conn-btn" disabled={disabled} onClick={() => act(Method.pause, {})}>
          <Pause size={13} /> Pausar impressão
        </button>
      )}
      {error && <div className="conn-error tone-error">{error}</div>}
    </div>
  );
}
