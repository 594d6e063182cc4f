// A notebook's own pin list as its settings file keeps it: plain in `pinnedNoteIds`, or
// sealed with the notebook's key inside its encryption record. Reading refuses a list it
// cannot make out, so that a change never drops pins it could not see.

import { decryptNoteData, encryptNoteData } from './commandWrappers';
import type { EncryptedBlob } from './records';

/** The parsed settings file of a notebook. */
type NotebookInfo = Record<string, unknown>;

export const PINS_BLOB = 'encrypted_pinned_note_ids';

export class PinsUnreadableError extends Error {
  constructor() {
    super('ピン留め情報を読み取れなかったため変更を中止しました（既存のピンは変更していません）');
    this.name = 'PinsUnreadableError';
  }
}

export const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
export const encryptionOf = (info: NotebookInfo): Record<string, unknown> | null =>
  info.encryption !== null && typeof info.encryption === 'object' && !Array.isArray(info.encryption)
    ? (info.encryption as Record<string, unknown>)
    : null;

/** The notebook's own pins from its settings; an unreadable list raises `PinsUnreadableError`. */
export async function readNotebookPinList(info: NotebookInfo, encrypted: boolean, notebookId: string | null): Promise<string[]> {
  if (!encrypted) {
    const v = info.pinnedNoteIds ?? [];
    if (isTextList(v)) return v;
    throw new PinsUnreadableError();
  }
  // The sealed list lives in the encryption record; older writes left it at the top level.
  const blob = encryptionOf(info)?.[PINS_BLOB] ?? info[PINS_BLOB];
  if (blob === undefined || blob === null) return [];
  try {
    const v: unknown = JSON.parse(await decryptNoteData(blob as EncryptedBlob, notebookId!));
    if (isTextList(v)) return v;
  } catch {
    // falls through to the refusal
  }
  throw new PinsUnreadableError();
}

/** The settings with a new own pin list: plain in `pinnedNoteIds`, sealed inside `encryption`. */
export async function withNotebookPinList(
  info: NotebookInfo,
  list: readonly string[],
  encrypted: boolean,
  notebookId: string | null,
): Promise<NotebookInfo> {
  if (!encrypted) return { ...info, pinnedNoteIds: [...list] };
  const next: NotebookInfo = {
    ...info,
    encryption: { ...(encryptionOf(info) ?? {}), [PINS_BLOB]: await encryptNoteData(JSON.stringify(list), notebookId!) },
  };
  delete next[PINS_BLOB];
  return next;
}
