// Addresses of the `vault` scheme, which the hosts serve decrypted resources under: the
// desktop shell as "vault://localhost/", the loopback host as the "/vault/" path of its own
// origin. Notes synced from Windows carry the http(s) "vault.localhost" origin instead, so
// every recogniser takes all three forms.

export interface VaultResourceRef {
  /** The resource file name. */
  res: string;
  /** The notebook id. */
  k: string;
  /** "shard_<n>/<note folder name>", when given. */
  n?: string;
}

const DESKTOP_BASE = 'vault://localhost/';
const SERVE_BASE = '/vault/';

/** The base of vault addresses for the host running this page. */
export function vaultBase(): string {
  return typeof window !== 'undefined' && window.__QUILLMAR__ ? DESKTOP_BASE : SERVE_BASE;
}

/** The address of one resource, values URL-encoded. */
export function vaultResourceUrl(ref: VaultResourceRef, base: string = vaultBase()): string {
  let query = `res=${encodeURIComponent(ref.res)}&k=${encodeURIComponent(ref.k)}`;
  if (ref.n !== undefined) query += `&n=${encodeURIComponent(ref.n)}`;
  return `${base}resource?${query}`;
}

// The part after the scheme's base, or null when `src` is no vault address.
function afterBase(src: string): string | null {
  const s = src.trim();
  if (s.startsWith(DESKTOP_BASE)) return s.slice(DESKTOP_BASE.length);
  if (s.startsWith(SERVE_BASE)) return s.slice(SERVE_BASE.length);
  const m = /^https?:\/\/vault\.localhost(?::\d+)?\//i.exec(s);
  return m ? s.slice(m[0].length) : null;
}

export function isVaultUrl(src: string): boolean {
  return afterBase(src) !== null;
}

/** The resource a vault address names, or null when it names none. */
export function parseVaultResourceUrl(src: string): VaultResourceRef | null {
  const rest = afterBase(src);
  if (rest === null) return null;
  const q = rest.indexOf('?');
  if ((q < 0 ? rest : rest.slice(0, q)) !== 'resource' || q < 0) return null;
  let params: URLSearchParams;
  try {
    params = new URLSearchParams(rest.slice(q + 1));
  } catch {
    return null;
  }
  const res = params.get('res');
  const k = params.get('k');
  if (!res || !k) return null;
  const n = params.get('n');
  return n === null ? { res, k } : { res, k, n };
}
