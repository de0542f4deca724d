import { invoke, listen } from "./bridge";
import type { MethodName } from "./methods.gen";

export type AgentEvent = { event: string; data: unknown };
export type RemoteError = { code?: string; message?: string };

/** Every pipe method of every view goes through here. */
export function agentCall<T = unknown>(method: MethodName, params?: unknown): Promise<T> {
  const args: Record<string, unknown> = { method };
  if (params !== undefined) args.params = params;
  return invoke<T>("agent_call", args);
}

export function onAgentEvent(handler: (e: AgentEvent) => void): () => void {
  return listen<AgentEvent>("agent:event", handler);
}

export const FORBIDDEN_TEXT =
  'Sem permissão. Peça ao administrador para incluir seu usuário no grupo "ovra-operadores".';
export const UNAVAILABLE_TEXT = "O serviço Ovra não respondeu.";

/** The text shown for any failed command. */
export function agentErrorText(error: unknown): string {
  if (error && typeof error === "object") {
    const e = error as RemoteError;
    if (e.code === "forbidden") return FORBIDDEN_TEXT;
    if (e.code === "unavailable") return UNAVAILABLE_TEXT;
    if (typeof e.message === "string" && e.message) return e.message;
    if (error instanceof Error) return error.message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}
