// Copies a folio, optionally with the folios below it, into another notebook. The new
// folios are planned first (fresh names where a sibling already has one, placed after the
// existing siblings); then the member notes go across in pairs, pointing at the new folios;
// the pins and custom orders follow last, renumbered to the copied notes.

import { notesDbLoadFolios, notesDbUpsertFolio } from '../client/commands';
import { notesDbFindNotesWithAnyFolioId } from '../client/commandWrappers';
import type { FolioRow } from '../client/records';
import { togglePinNotesInFolio } from '../vault/pinToggles';
import { notesDbOpen, notesDbOpenForNotebook, sessionNow } from '../client/sessions';
import { syncFolioMirror } from '../storage/folioMirror';
import { folioToRow, notebookKey, rowToFolio, hasTrashedAncestor, type Folio } from '../storage/folioRows';
import { idList, newShortId, type FolioNotebook } from '../storage/folioStorage';
import type { NoteEntry } from '../state/noteEntry';
import { loadCustomOrder, saveCustomOrder } from '../storage/customOrders';
import { SidebarPortUnplugged } from './sidebarPorts';

export const COPY_PARALLEL = 2;

/** `name` itself if free, else the lowest numbered variant (`name_2`, `name_3`, …) not in `taken`. */
export function uniqueCopyName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) return name;
  for (let n = 2; ; n++) if (!taken.has(`${name}_${n}`)) return `${name}_${n}`;
}

/** The chosen folio, then (if asked) every live folio beneath it, walking each branch fully before the next. */
export function foliosToCopy(source: readonly Folio[], rootId: string, includeSubfolios: boolean): Folio[] {
  const byId = new Map(source.map((f) => [f.id, f]));
  const root = byId.get(rootId);
  if (!root) return [];
  const out: Folio[] = [];
  const seen = new Set<string>();
  const walk = (f: Folio) => {
    if (seen.has(f.id)) return;
    seen.add(f.id);
    out.push(f);
    if (!includeSubfolios) return;
    for (const c of source) if (c.parentId === f.id && !hasTrashedAncestor(c, byId)) walk(c);
  };
  walk(root);
  return out;
}

export interface PlannedCopy {
  from: Folio;
  folio: Folio;
  sortOrder: number;
}

/**
 * Plans the destination's new folios. The chosen folio lands at the top level and each
 * descendant hangs under its parent's copy; a clashing name gets a numeric suffix, and each
 * new folio is ordered after whatever its parent already holds there.
 */
export function planFolioCopies(
  toCopy: readonly Folio[],
  dest: readonly { id: string; name: string; parentId: string | null; sortOrder: number }[],
  destNotebookId: string,
  nowIso: string,
  newId: () => string = newShortId,
): PlannedCopy[] {
  const names = new Map<string, Set<string>>();
  const next = new Map<string, number>();
  const slot = (p: string | null) => p ?? '';
  for (const d of dest) {
    const k = slot(d.parentId);
    if (!names.has(k)) names.set(k, new Set());
    names.get(k)!.add(d.name);
    next.set(k, Math.max(next.get(k) ?? 0, d.sortOrder + 1));
  }
  const mapped = new Map<string, string>();
  const out: PlannedCopy[] = [];
  toCopy.forEach((f, i) => {
    const parentId = i === 0 ? null : (mapped.get(f.parentId ?? '') ?? null);
    const k = slot(parentId);
    if (!names.has(k)) names.set(k, new Set());
    const name = uniqueCopyName(f.name, names.get(k)!);
    names.get(k)!.add(name);
    const sortOrder = next.get(k) ?? 0;
    next.set(k, sortOrder + 1);
    const id = newId();
    mapped.set(f.id, id);
    const folio: Folio = { id, notebookId: destNotebookId, name, parentId, createdAt: nowIso, updatedAt: nowIso };
    if (f.emoji) folio.emoji = f.emoji;
    if (f.color) folio.color = f.color;
    if (f.viewMode) folio.viewMode = f.viewMode;
    if (f.sortMode) folio.sortMode = f.sortMode;
    out.push({ from: f, folio, sortOrder });
  });
  return out;
}

export interface CopyFolioNotebook extends FolioNotebook {
  fileExtension?: string | null;
}

export interface CopyFolioRun {
  copyNote(note: NoteEntry, memberFolioIds: readonly string[], signal: AbortSignal): Promise<NoteEntry>;
  /** The source notebook's note entries by id (loaded fully by the caller). */
  noteOf(id: string): NoteEntry | undefined;
  onProgress(current: number, total: number): void;
  signal: AbortSignal;
}

export interface CopyFolioOutcome {
  copied: PlannedCopy[];
  newNotes: NoteEntry[];
  failed: number;
  interrupted: boolean;
  /** The first failure while carrying pins or orders over; the rest was still done. */
  carryError: unknown;
}

/** Ids through the old-to-new note map, in their order; notes that were not copied drop out. */
export function mapNoteIds(ids: readonly string[], noteMap: ReadonlyMap<string, string>): string[] {
  return ids.flatMap((id) => (noteMap.has(id) ? [noteMap.get(id)!] : []));
}

const folioScope = (folioId: string) => `folio:${folioId}`;

/**
 * Pins each copy's share of its source folio's pins, through the same path a pin from the
 * note list takes (`.pinindex` record first, then the folio row), and saves each source
 * folio's custom order under the copy's scope (database and `.orderindex`). One failing
 * folio does not keep the others from being done; the first failure is returned.
 */
async function carryPinsAndOrders(
  plan: readonly PlannedCopy[],
  noteMap: ReadonlyMap<string, string>,
  src: CopyFolioNotebook,
  dest: CopyFolioNotebook,
): Promise<unknown> {
  let firstError: unknown = null;
  const attempt = async (step: () => Promise<void>) => {
    try {
      await step();
    } catch (err) {
      firstError ??= err;
    }
  };
  const pinTarget = { notebookPath: dest.path, notebookId: dest.id, unlocked: dest.unlocked };
  const orderTarget = { notebookPath: dest.path, notebookId: dest.id, isEncrypted: dest.encrypted };
  for (const p of plan) {
    const pins = mapNoteIds(p.from.pinnedNoteIds ?? [], noteMap);
    if (pins.length > 0)
      await attempt(async () => {
        const stored = await togglePinNotesInFolio(pinTarget, p.folio.id, pins);
        if (stored.length > 0) p.folio.pinnedNoteIds = stored;
      });
    await attempt(async () => {
      const order = mapNoteIds(await loadCustomOrder(src.path, folioScope(p.from.id)), noteMap);
      if (order.length > 0) await saveCustomOrder(orderTarget, folioScope(p.folio.id), order);
    });
  }
  return firstError;
}

const rowsOf = (nb: FolioNotebook): Promise<FolioRow[]> => notesDbLoadFolios(nb.path, notebookKey(nb.encrypted, nb.id));

export async function copyFolioToNotebook(
  src: CopyFolioNotebook,
  folioId: string,
  dest: CopyFolioNotebook,
  includeSubfolios: boolean,
  run: CopyFolioRun,
): Promise<CopyFolioOutcome> {
  const source = await Promise.all((await rowsOf(src)).map((r) => rowToFolio(r, src.id, src.encrypted)));
  const toCopy = foliosToCopy(source, folioId, includeSubfolios);
  // The destination's database is made when it has none yet.
  await (dest.encrypted
    ? notesDbOpenForNotebook(dest.path, dest.id, undefined, { allowCreate: true })
    : notesDbOpen(dest.path, { allowCreate: true }));
  const destRows = await rowsOf(dest);
  const destFolios = await Promise.all(
    destRows.map(async (r) => ({ ...(await rowToFolio(r, dest.id, dest.encrypted)), sortOrder: r.sort_order })),
  );
  const plan = planFolioCopies(toCopy, destFolios, dest.id, new Date(sessionNow()).toISOString());
  for (const p of plan)
    await notesDbUpsertFolio(
      dest.path,
      { row: { ...(await folioToRow(p.folio, dest.encrypted)), sort_order: p.sortOrder } },
      notebookKey(dest.encrypted, dest.id),
    );

  const folioMap = new Map(plan.map((p) => [p.from.id, p.folio.id]));
  const members = await notesDbFindNotesWithAnyFolioId(src.path, [...folioMap.keys()], notebookKey(src.encrypted, src.id));
  const noteMap = new Map<string, string>();
  const newNotes: NoteEntry[] = [];
  let failed = 0;
  let done = 0;
  let interrupted = false;
  const queue = members.filter((m) => run.noteOf(m.id));
  const total = queue.length;
  run.onProgress(0, total);
  const worker = async () => {
    for (let m = queue.shift(); m; m = queue.shift()) {
      if (run.signal.aborted) {
        interrupted = true;
        return;
      }
      const mapped = idList(m.member_folio_ids).flatMap((id) => (folioMap.has(id) ? [folioMap.get(id)!] : []));
      try {
        const made = await run.copyNote(run.noteOf(m.id)!, mapped, run.signal);
        noteMap.set(m.id, made.id);
        newNotes.push(made);
      } catch (err) {
        // A seam nobody plugged in is a fault of the window, not of this note.
        if (err instanceof SidebarPortUnplugged) throw err;
        if (run.signal.aborted) interrupted = true;
        else {
          failed++;
          console.warn('[copyFolio] note not copied:', m.id, err);
        }
      }
      run.onProgress(++done, total);
    }
  };
  await Promise.all(Array.from({ length: COPY_PARALLEL }, worker));
  if (run.signal.aborted && done < total) interrupted = true;

  const carryError = await carryPinsAndOrders(plan, noteMap, src, dest);
  await syncFolioMirror(dest.path, { notebookId: dest.id });
  return { copied: plan, newNotes, failed, interrupted, carryError };
}
