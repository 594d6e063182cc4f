// A read-only comparison of a notebook's mirror files with its database, made before the
// notebook is preserved: a mirror holding changes the database lacks (or items this
// version cannot read) would be lost with the copy, so each such file is a finding.

import { notesDbLoadCustomOrder, notesDbLoadFolios } from './commands';
import { notesDbLoadAllMeta } from './commandWrappers';
import { readMirrorSnapshot, type Side, type Snapshot } from './indexFiles';
import type { KeyContext } from './invoke';
import { dbMetaValue, folioPins } from './mirrorReconcile';
import { MIRROR_FILE, effectiveEntries, isFieldShadowed, readMetaDoc, readOrderDoc, readPinDoc, type MirrorKind } from './mirrorDocs';

export interface DriftFinding {
  kind: 'mirror-drift';
  severity: 'gate';
  target: string;
  detail: string;
  drift: { pending: number; unknown: number; state: string; dbReadFailed: boolean; scopes: string[] };
}

interface FileDrift {
  state: string;
  changes: string[];
  unknownKeys: string[];
  unknownItems: number;
  dbReadFailed: boolean;
  scopes: string[];
}

function stateOf(main: Side, bak: Side): { state: string; use: Side | null } {
  if (main.state === 'ok') return { state: bak.state === 'future' ? 'bak-future' : 'ok', use: main };
  if (main.state === 'undecodable' || main.state === 'future') return { state: main.state, use: null };
  if (bak.state === 'ok') return { state: 'ok', use: bak };
  if (bak.state === 'future') return { state: 'bak-future', use: null };
  return { state: main.state === 'missing' ? 'ok' : 'unreadable', use: null };
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

async function compare(
  kind: MirrorKind,
  obj: Record<string, unknown>,
  nbPath: string,
  key: KeyContext | undefined,
  notebookPins: readonly string[],
  out: FileDrift,
): Promise<void> {
  if (kind === 'pinindex') {
    const doc = readPinDoc(obj);
    out.unknownKeys = doc.top.map(([k]) => k);
    out.unknownItems = doc.opaque.length;
    const entries = effectiveEntries(doc);
    let folios: Map<string, string[]> | null = null;
    if (entries.some((e) => e.scope === 'folio')) {
      try {
        folios = new Map((await notesDbLoadFolios(nbPath, key)).map((f) => [f.id, folioPins(f.pinned_note_ids) ?? []]));
      } catch {
        out.dbReadFailed = true;
      }
    }
    for (const e of entries) {
      const list = e.scope === 'notebook' ? notebookPins : folios?.get(e.folioId!);
      if (list === undefined) continue;
      if (list.includes(e.noteId) !== e.pinned) out.changes.push(`pin:${e.scope}:${e.folioId ?? ''}:${e.noteId}`);
    }
    return;
  }
  if (kind === 'orderindex') {
    const doc = readOrderDoc(obj);
    out.unknownKeys = doc.top.map(([k]) => k);
    out.unknownItems = doc.opaque.length;
    for (const e of effectiveEntries(doc)) {
      try {
        if (!sameList(await notesDbLoadCustomOrder(nbPath, { scope: e.scope }, key), e.noteIds)) out.changes.push(`order:${e.scope}`);
      } catch {
        out.scopes.push(e.scope);
        out.changes.push(`order-unreadable:${e.scope}`);
      }
    }
    return;
  }
  const doc = readMetaDoc(obj);
  out.unknownKeys = doc.top.map(([k]) => k);
  out.unknownItems =
    doc.opaqueNotes.length + [...doc.notes.values()].reduce((n, note) => n + note.opaqueFields.length + Object.keys(note.rest).length, 0);
  let rows;
  try {
    rows = await notesDbLoadAllMeta(nbPath, { deriveThumbnails: false, ...(key ?? {}) });
  } catch {
    out.dbReadFailed = true;
    return;
  }
  for (const row of rows) {
    const note = doc.notes.get(row.id);
    if (!note) continue;
    for (const f of note.fields.values()) {
      if (isFieldShadowed(note, f)) continue;
      if (dbMetaValue(row, f.field) !== f.value) out.changes.push(`meta:${row.id}:${f.field}`);
    }
  }
}

async function shortHash(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return [...digest.slice(0, 8)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function finding(kind: MirrorKind, d: FileDrift): Promise<DriftFinding | null> {
  const drifts = d.changes.length > 0 || d.unknownItems > 0 || d.unknownKeys.length > 0 || d.state !== 'ok' || d.dbReadFailed;
  if (!drifts) return null;
  const parts = [...d.changes.map((c) => `C${c}`), ...d.unknownKeys.map((k) => `K${k}`), `U${d.unknownItems}`, `S${d.state}`].sort();
  const sig = await shortHash(parts.join(''));
  const detail = [
    d.state !== 'ok' ? `state=${d.state}` : null,
    d.changes.length > 0 ? `pending=${d.changes.length}` : null,
    d.dbReadFailed ? 'dbread=1' : null,
    d.unknownItems > 0 ? `unknownEntries=${d.unknownItems}` : null,
    d.unknownKeys.length > 0 ? `unknownTopKeys=${d.unknownKeys.length}` : null,
    `sig=${sig}`,
  ].filter((p): p is string => p !== null);
  return {
    kind: 'mirror-drift',
    severity: 'gate',
    target: MIRROR_FILE[kind],
    detail: detail.join(' '),
    drift: {
      pending: d.changes.length,
      unknown: d.unknownItems + d.unknownKeys.length,
      state: d.state,
      dbReadFailed: d.dbReadFailed,
      scopes: d.scopes,
    },
  };
}

/**
 * Compares `.pinindex`, `.orderindex` and `.metaindex` with the database; one finding per
 * file that holds something the database does not. `encryptedNotebookId` is null for a
 * plain notebook.
 */
export async function checkMirrorDrift(
  nbPath: string,
  encryptedNotebookId: string | null,
  notebookPins: readonly string[],
): Promise<DriftFinding[]> {
  const key: KeyContext | undefined = encryptedNotebookId ? { overrideNotebookId: encryptedNotebookId } : undefined;
  const out: DriftFinding[] = [];
  for (const kind of ['pinindex', 'orderindex', 'metaindex'] as const) {
    const d: FileDrift = { state: 'ok', changes: [], unknownKeys: [], unknownItems: 0, dbReadFailed: false, scopes: [] };
    let snap: Snapshot | null = null;
    try {
      snap = await readMirrorSnapshot(kind, nbPath, encryptedNotebookId);
    } catch {
      d.state = 'unreadable';
    }
    if (snap) {
      const { state, use } = stateOf(snap.main, await snap.bak());
      d.state = state;
      if (use?.obj) await compare(kind, use.obj, nbPath, key, notebookPins, d);
    }
    const f = await finding(kind, d);
    if (f) out.push(f);
  }
  return out;
}
