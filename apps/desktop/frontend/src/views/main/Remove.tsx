import { useState } from "react";
import { TriangleAlert } from "lucide-react";
import type { PageContext } from "./context";
import { invoke } from "../../shell/bridge";
import { agentCall, agentErrorText } from "../../shell/agent";
import { useQueue } from "../../shell/hooks";
import { Banner, PageHeader } from "../../ui/components";
import { Method } from "../../shell/methods.gen";

export function RemovePage({ ctx }: { ctx: PageContext }) {
  const items = useQueue().data?.items ?? [];
  const [disconnect, setDisconnect] = useState(true);
  const [keep, setKeep] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      if (disconnect && ctx.link.linked) await agentCall(Method.stationDisconnect);
      await invoke("uninstall", { purge: !keep });
    } catch (e) {
      setError(agentErrorText(e));
      setBusy(false);
    }
  };
  const n = items.length;
  const names = items.slice(0, 3).map((i) => i.title || i.job_id).join(", ");

  return (
    <>
      <PageHeader title="Remover o Ovra desta bancada?" />
      <div className="page-body scroll">
        <div className="remove">
          <p>
            Depois disso, os sistemas não conseguem mais imprimir em <strong>{ctx.status?.station_name || "esta estação"}</strong>. Trabalhos novos
            para estas impressoras ficam na fila da nuvem até outra estação assumir.
          </p>
          {n > 0 && (
            <Banner kind="warn" icon={<TriangleAlert size={14} />}>
              <strong>
                {n} {n === 1 ? "trabalho ainda" : "trabalhos ainda"} na fila local:
              </strong>{" "}
              {names}
              {n > 3 ? "…" : "."}{" "}
              <button type="button" className="btn btn-sm" onClick={() => ctx.go("queue")}>
                Imprimir antes
              </button>
            </Banner>
          )}
          <label className="option">
            <input type="checkbox" checked={disconnect} onChange={(e) => setDisconnect(e.target.checked)} />
            <span>
              <strong>Desconectar a estação da conta</strong>
              <span className="muted small block">Revoga o token agora. Sem isso, ela só aparece offline no painel.</span>
            </span>
          </label>
          <label className="option">
            <input type="checkbox" checked={keep} onChange={(e) => setKeep(e.target.checked)} />
            <span>
              <strong>Manter fila e logs em /var/lib/ovra</strong>
              <span className="muted small block">Útil para o suporte investigar algum problema depois.</span>
            </span>
          </label>
          {error && <Banner kind="error">{error}</Banner>}
          <div className="remove-foot">
            <span className="muted small">Pede permissão de administrador</span>
            <span className="grow" />
            <button type="button" className="btn" onClick={() => ctx.go("settings")}>
              Cancelar
            </button>
            <button type="button" className="btn btn-danger" disabled={busy} onClick={() => void remove()}>
              {busy ? "Removendo…" : "Remover desta bancada"}
            </button>
          </div>
        </div>
      </div>
    </>
  );
}
