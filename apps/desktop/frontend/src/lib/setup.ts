// Settings of the build shared with the agent and the cloud service.
export const STATION_TOKEN_PREFIX = "ovstn_";
export const API_KEY_PREFIX = "ovra_sk_";
export const DEFAULT_API_URL = "https://api.ovra.com.br";

export function tokenHint(token: string): string | null {
  const t = token.trim();
  if (!t || t.startsWith(STATION_TOKEN_PREFIX)) return null;
  if (t.startsWith(API_KEY_PREFIX))
    return `Isso é uma chave de API (${API_KEY_PREFIX}), usada pelos seus sistemas. Aqui vai o token da estação (${STATION_TOKEN_PREFIX}), que aparece ao criar a estação no painel.`;
  return `O token da estação começa com ${STATION_TOKEN_PREFIX}.`;
}

export const tokenUsable = (token: string) => token.trim().startsWith(STATION_TOKEN_PREFIX);

/** The letters and digits of a pairing code, one key each. */
export const codeKeys = (code: string) => [...code].filter((c) => /[\p{L}\p{N}]/u.test(c));

/** The host of the pairing page's address, or the text itself when it is no address. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

export function prepareDetail(json: unknown): string {
  if (json && typeof json === "object" && typeof (json as { user?: unknown }).user === "string")
    return `${(json as { user: string }).user} pode operar a bandeja sem elevar`;
  return "pronto";
}

/** A small ZPL label, Base64, for the first-label sample. */
export const SAMPLE_ZPL = "^XA^FO50,50^ADN,36,20^FDOvra^FS^XZ";

export function sampleRequest(server: string): string {
  const body = JSON.stringify({ printer_id: "<id no painel>", format: "zpl", content: btoa(SAMPLE_ZPL) });
  return [
    `curl -X POST ${server}/v1/jobs \\`,
    `  -H "Authorization: Bearer ${API_KEY_PREFIX}…" \\`,
    `  -H "Content-Type: application/json" \\`,
    `  -d '${body}'`,
  ].join("\n");
}
