// Whole-file text replacement for the vault's own files, and the one rule for which refused
// renames are worth another try. Every writer that renames a file over another uses both.

import { errorText } from '../client/errors';
import { sessionSleep } from '../client/sessions';
import { fs } from '../client/shell';

// A rename refused because another process holds or guards the file for a moment: EACCES,
// EPERM, EBUSY, ETXTBSY. A move across file systems (EXDEV) never heals by waiting.
const RETRYABLE_RENAME_ERRNOS = new Set([13, 1, 16, 26]);

/** Whether a failed rename may succeed when tried again shortly. */
export function isRetryableRenameError(err: unknown): boolean {
  const m = /\(os error (\d+)\)/.exec(errorText(err));
  return m !== null && RETRYABLE_RENAME_ERRNOS.has(Number(m[1]));
}

export const RENAME_RETRY_DELAYS_MS = [50, 150, 400] as const;

/** Renames `from` over `to`, trying again after a refusal while `from` is still there. */
export async function renameWithRetry(from: string, to: string, delays: readonly number[] = RENAME_RETRY_DELAYS_MS): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    try {
      await fs.rename(from, to);
      return;
    } catch (err) {
      if (attempt >= delays.length || !isRetryableRenameError(err)) throw err;
      if (!(await fs.exists(from).catch(() => false))) throw err;
      await sessionSleep(delays[attempt]!);
    }
  }
}

/** Writes `<path>.tmp` and renames it over `path`; the temporary file never outlives a failure. */
export async function atomicWriteText(path: string, text: string): Promise<void> {
  const tmp = `${path}.tmp`;
  try {
    await fs.writeTextFile(tmp, text);
    await renameWithRetry(tmp, path);
  } catch (err) {
    await fs.remove(tmp).catch(() => undefined);
    throw err;
  }
}

/** Reads a text file; null when it does not exist. Other failures are thrown. */
export async function readTextIfPresent(path: string): Promise<string | null> {
  try {
    return await fs.readTextFile(path);
  } catch (err) {
    if (/\(os error 2\)/.test(errorText(err)) || !(await fs.exists(path).catch(() => true))) return null;
    throw err;
  }
}

/** JSON with two-space indentation, as the vault's files are written. */
export const prettyJson = (value: unknown) => JSON.stringify(value, null, 2);
