// Replaying the drive's events that were sealed into files of the rescue folder while their
// notebook was locked: each file of the notebook is decrypted, applied conditionally to its
// note's list, marked as applied, then deleted. Files of other notebooks stay as they are.

import { decryptNoteData } from '../client/commandWrappers';
import { joinPath, normalizePath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import type { HeldEventsSeal, NewFileInfo, RenameEvent } from '../client/records';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { componentsInside } from './resourceNoteActions';
import { toDriveNewFile, type DriveNewFile } from './driveEvents';
import type { ApplyOutcome, DriveMount } from './drive';
import type { ListSource } from './resourceList';

export interface HeldFile extends HeldEventsSeal {
  v: 1 | 2;
  kind: 'winfsp-held-events';
  notebookId: string;
  appliedAt?: number;
}

interface HeldPayload {
  v: 1;
  ctx: {
    noteId: string;
    notebookId: string;
    noteFolder?: string;
    notebookRoot: string;
    fileExtension: string;
    notePath?: string | null;
    mountedSource?: string | null;
  };
  newFiles: NewFileInfo[];
  renameEvents: RenameEvent[];
}

const count = (n: unknown) => typeof n === 'number' && Number.isSafeInteger(n) && n >= 0;
const text = (s: unknown): s is string => typeof s === 'string';

/** The outer form of a held-events file, or null when it does not validate. */
export function parseHeldFile(raw: string): HeldFile | null {
  let v: Record<string, unknown>;
  try {
    v = JSON.parse(raw) as Record<string, unknown>;
  } catch {
    return null;
  }
  if (
    !v ||
    typeof v !== 'object' ||
    (v.v !== 1 && v.v !== 2) ||
    v.kind !== 'winfsp-held-events' ||
    !text(v.notebookId) ||
    !count(v.sealedAtMs)
  )
    return null;
  const c = v.counts as Record<string, unknown> | undefined;
  if (!c || !count(c.newFiles) || !count(c.renameEvents)) return null;
  const s = v.sealed as Record<string, unknown> | undefined;
  if (!s || !text(s.nonce) || !text(s.ciphertext)) return null;
  if (v.appliedAt !== undefined && !count(v.appliedAt)) return null;
  return v as unknown as HeldFile;
}

const isNewFile = (f: unknown): f is NewFileInfo => {
  const x = f as Record<string, unknown>;
  return !!x && count(x.seq) && text(x.virtual_path) && text(x.file_name) && count(x.size) && text(x.resource_id) && count(x.res_shard_num);
};
const isEvent = (e: unknown): e is RenameEvent => {
  const x = e as Record<string, unknown>;
  return !!x && count(x.seq) && text(x.type);
};

function parsePayload(plain: string): HeldPayload | null {
  try {
    const p = JSON.parse(plain) as HeldPayload;
    if (
      p.v !== 1 ||
      !p.ctx ||
      !text(p.ctx.noteId) ||
      !text(p.ctx.notebookId) ||
      !Array.isArray(p.newFiles) ||
      !Array.isArray(p.renameEvents)
    )
      return null;
    return { ...p, newFiles: p.newFiles.filter(isNewFile), renameEvents: p.renameEvents.filter(isEvent) };
  } catch {
    return null;
  }
}

/** A deletion's `enc_path` moved from the sealed note folder onto the current one; null when it lay outside. */
export function rebaseEncPath(encPath: string, sealedNotePath: string, notePath: string): string | null {
  const inside = componentsInside(joinPath(sealedNotePath, '._data'), encPath);
  return inside ? joinPath(notePath, '._data', ...inside) : null;
}

export interface HeldReplayPorts {
  heldDir(): Promise<string>;
  isUnlocked(notebookId: string): boolean;
  /** The note's current place, "trashed" or "unresolved" (left for later), or null when gone. */
  resolveNote(noteId: string, notebookId: string): Promise<{ notePath: string; notebookPath: string } | 'trashed' | 'unresolved' | null>;
  apply(
    mount: DriveMount,
    events: RenameEvent[],
    files: DriveNewFile[],
    options: { conditional: true; newFileIdsOnDisk: ReadonlySet<string>; quietGuard: true },
  ): Promise<ApplyOutcome>;
  /** Ids of new files whose resource file exists in the note's data folder. */
  idsOnDisk(notePath: string, ext: string, ids: readonly string[]): Promise<Set<string>>;
}

export function heldReplayer(ports: HeldReplayPorts) {
  const running = new Map<string, Promise<void>>();
  const otherNotebook = new Set<string>();
  const unreadableLogged = new Set<string>();
  const missingLogged = new Set<string>();

  async function markAndDelete(path: string, held: HeldFile): Promise<boolean> {
    try {
      const tmp = `${path}.tmp`;
      await fs.writeTextFile(tmp, JSON.stringify({ ...held, appliedAt: sessionNow() }));
      await fs.rename(tmp, path);
    } catch {
      return false;
    }
    await fs.remove(path).catch(() => undefined);
    return true;
  }

  async function replayFile(path: string, notebookId: string): Promise<void> {
    if (otherNotebook.has(path)) return;
    const raw = await fs.readTextFile(path).catch(() => null);
    const held = raw === null ? null : parseHeldFile(raw);
    if (!held || held.notebookId !== notebookId) {
      if (held) otherNotebook.add(path);
      return;
    }
    if (held.appliedAt !== undefined) {
      await fs.remove(path).catch(() => undefined);
      return;
    }
    const counts = `newFile=${held.counts.newFiles} rename=${held.counts.renameEvents}`;
    const plain = await decryptNoteData(held.sealed, notebookId, held.v === 2 ? 'winfsp-held-events' : undefined).catch(() => null);
    const payload = plain === null ? null : parsePayload(plain);
    if (!payload || payload.ctx.notebookId !== notebookId) {
      if (!payload && !unreadableLogged.has(path)) {
        unreadableLogged.add(path);
        void appendOpLog('WINFSP_HELD_UNREADABLE', `count=${held.counts.newFiles + held.counts.renameEvents}`, { path });
      }
      return;
    }
    const place = await ports.resolveNote(payload.ctx.noteId, notebookId);
    if (place === null) {
      if (!missingLogged.has(path)) {
        missingLogged.add(path);
        void appendOpLog('WINFSP_HELD_APPLY', `result=missing ${counts}`, { id: payload.ctx.noteId, path });
      }
      return;
    }
    if (place === 'trashed' || place === 'unresolved') return;
    const sealedNote =
      payload.ctx.notePath ?? (payload.ctx.noteFolder ? normalizePath(payload.ctx.noteFolder).replace(/\/\._data$/, '') : place.notePath);
    const events: RenameEvent[] = [];
    for (const e of payload.renameEvents) {
      if (e.type !== 'FileDeleted' || !e.enc_path) {
        events.push(e);
        continue;
      }
      const moved = rebaseEncPath(e.enc_path, sealedNote, place.notePath);
      if (moved === null) void appendOpLog('WINFSP_HELD_ENCPATH_DROPPED', `id=${e.resource_id}`, { path });
      events.push({ ...e, enc_path: moved ?? '' });
    }
    const files = payload.newFiles.map(toDriveNewFile);
    const ext = payload.ctx.fileExtension;
    const onDisk = await ports.idsOnDisk(
      place.notePath,
      ext,
      files.map((f) => f.id),
    );
    const source = (payload.ctx.mountedSource ?? 'none') as ListSource;
    const mount: DriveMount = {
      noteId: payload.ctx.noteId,
      notePath: place.notePath,
      notebookId,
      notebookPath: place.notebookPath,
      fileExt: ext,
      driveLetter: '',
      mountedAt: 0,
      snapshotStale: false,
      legacyMissingFolderPaths: [],
      mountedSource: source,
    };
    const outcome = await ports.apply(mount, events, files, { conditional: true, newFileIdsOnDisk: onDisk, quietGuard: true });
    if (outcome !== 'applied') {
      void appendOpLog('WINFSP_HELD_APPLY', `result=${outcome} ${counts}`, { id: payload.ctx.noteId, path });
      return;
    }
    if (!(await markAndDelete(path, held)))
      void appendOpLog('WINFSP_HELD_APPLY', `result=${outcome} mark=failed ${counts}`, { id: payload.ctx.noteId, path });
  }

  async function replay(notebookId: string): Promise<void> {
    const dir = await ports.heldDir();
    const entries = await fs.readDir(dir).catch(() => []);
    const names = entries
      .filter((e) => e.isFile && e.name.endsWith('.json'))
      .map((e) => e.name)
      .sort();
    for (const name of names) {
      if (!ports.isUnlocked(notebookId)) return;
      await replayFile(joinPath(dir, name), notebookId).catch(() => undefined);
    }
  }

  /** One replay per notebook at a time; a second call joins the running one. */
  return function replayHeldEvents(notebookId: string): Promise<void> {
    const busy = running.get(notebookId);
    if (busy) return busy;
    const run = replay(notebookId).finally(() => running.delete(notebookId));
    running.set(notebookId, run);
    return run;
  };
}
