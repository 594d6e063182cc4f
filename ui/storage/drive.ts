// The virtual drive from the main window: mounting a note's resources, polling the drive's
// queues and applying them to the note's list, unmounting with the events it drained, and
// the notices for files it could not encrypt.

import type { StoreApi } from 'zustand/vanilla';
import { call } from '../client/invoke';
import { normalizePath, joinPath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import type { EncryptedBlob, NewFileInfo, RenameEvent } from '../client/records';
import {
  checkNotebookWritable,
  isLockStampCurrent,
  sessionNow,
  sessionTimers,
  takeLockStamp,
  type LockStamp,
  type WriteGatePorts,
} from '../client/sessions';
import { fs } from '../client/shell';
import { translate } from '../i18n/translator';
import type { MessageKey } from '../i18n/keys';
import type { AppState } from '../state/store';
import { componentsInside } from './resourceNoteActions';
import { largestSeq, mergeDriveEvents, toDriveNewFile, virtualPath, type DriveMergeResult, type DriveNewFile } from './driveEvents';
import {
  readEncryptedNoteResources,
  runUnderListLock,
  saveEncryptedNoteResources,
  updateEncryptedResourcesMirror,
  type ListSource,
} from './resourceList';
import { absorbResourcesConflictCopiesBeforeMount } from './resourceConflicts';
import { encryptedResourcePath, resourceExtension, thumbnailPathFor } from './resourcePaths';
import { listFields } from './resourceActions';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';
import type { DriveMount, WinfspNotice } from '../state/records';
export type { DriveMount, WinfspNotice };

export type ApplyOutcome = 'applied' | 'blocked' | 'skipped' | 'failed';
export type StopOutcome = 'ok' | 'open-handles' | 'encrypting' | 'timeout' | 'busy';
export type MountOutcome = 'mounted' | 'busy' | 'skipped' | 'discarded' | 'error' | 'open-files' | 'cancelled';
export type CycleOutcome = 'ok' | 'failed' | 'neutral';

export const DRIVE_LETTERS = 'DEFGHIJKLMNOPQRSTUVWXYZ'.split('');
export const DEFAULT_DRIVE_LETTER = 'L';
export const MOUNT_SLOW_MS = 60_000;
export const HELD_MOUNT_WAIT_MS = 15_000;
const STOP_WAIT_MS = 8_000;
const SHUTDOWN_LOCK_WAIT_MS = 3_000;
const SHUTDOWN_CLEANUP_MS = 86_400_000;
const APPLY_WAIT_MS = 4_000;
const QUERY_LIMIT_MS = 1_000;

/** The wait before a poll cycle after `failures` failed ones in a row. */
export const pollDelay = (failures: number) => Math.min(60_000, 2_000 * 2 ** Math.min(failures, 5));

export class WinfspBaseAbsentError extends Error {
  constructor() {
    super('the list the drive was mounted from is gone');
    this.name = 'WinfspBaseAbsentError';
  }
}

const sleep = (ms: number) => new Promise<void>((r) => sessionTimers.setTimeout(r, ms));
/** `p`, or `fallback` once `ms` have passed. */
function within<T>(p: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise((resolve) => {
    const timer = sessionTimers.setTimeout(() => resolve(fallback), ms);
    p.then(
      (v) => {
        sessionTimers.clearTimeout(timer);
        resolve(v);
      },
      () => {
        sessionTimers.clearTimeout(timer);
        resolve(fallback);
      },
    );
  });
}
const TIMED_OUT = Symbol('timed out');
/** `p`, or TIMED_OUT once `ms` have passed; a rejection stays one. */
function timedOut<T>(p: Promise<T>, ms: number): Promise<T | typeof TIMED_OUT> {
  return new Promise((resolve, reject) => {
    const timer = sessionTimers.setTimeout(() => resolve(TIMED_OUT), ms);
    p.then(
      (v) => {
        sessionTimers.clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        sessionTimers.clearTimeout(timer);
        reject(e);
      },
    );
  });
}
const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** The panel's text for a mount error. */
export function mountErrorKey(error: string | null): MessageKey | null {
  if (!error) return null;
  if (error === 'mount_meta_unreadable') return 'resource.mount_meta_unreadable';
  if (error === 'mount_busy') return 'resource.mount_busy';
  if (error === 'mount_slow') return 'resource.mount_slow';
  if (error.includes('WinFsp')) return 'resource.winfsp_not_installed';
  return 'resource.error';
}

/** The notice of a "resource-encrypt-error" event. */
export const encryptErrorKey = (kind: unknown): MessageKey =>
  kind === 'rescued'
    ? 'resource.encrypt_failed_rescued'
    : kind === 'temp'
      ? 'resource.encrypt_failed_temp_kept'
      : 'resource.encrypt_failed';

/** Runs `cycle` again and again, waiting longer after failures, until stopped. */
export function startPollLoop(cycle: () => Promise<CycleOutcome>): { stop(): void; failures(): number } {
  let failures = 0;
  let stopped = false;
  let timer: unknown = null;
  const next = () => {
    if (stopped) return;
    timer = sessionTimers.setTimeout(() => {
      void cycle()
        .catch((): CycleOutcome => 'failed')
        .then((out) => {
          if (out === 'ok') failures = 0;
          else if (out === 'failed') failures++;
          next();
        });
    }, pollDelay(failures));
  };
  next();
  return {
    stop() {
      stopped = true;
      if (timer !== null) sessionTimers.clearTimeout(timer);
    },
    failures: () => failures,
  };
}

interface DriveNote {
  id: string;
  notebookId: string;
  path: string;
  encryptedResources?: EncryptedResourceEntry[] | null;
  encryptedResourceFolders?: EncryptedResourceFolderEntry[] | null;
}
interface DriveNotebook {
  id: string;
  path: string;
  encryption?: { file_extension?: string | null } | null;
}

let noticeSeq = 0;

/** Window-level flags of the drive; one set per window. */
export const driveFlags = { mountToken: null as { stamp: LockStamp } | null, unmounts: 0, pollLock: false };

/** Runs `step` as work a drive mount must not overlap: meanwhile a mount answers busy. */
export async function duringDriveBlockingWork<T>(step: () => Promise<T>): Promise<T> {
  driveFlags.unmounts++;
  try {
    return await step();
  } finally {
    driveFlags.unmounts--;
  }
}

export interface DriveActions {
  mountWinfspForNote(noteId: string, driveLetter: string, options?: { confirmSwap?: () => Promise<boolean> }): Promise<MountOutcome>;
  applyWinfspSessionEvents(
    mount: DriveMount,
    renameEvents: readonly RenameEvent[],
    newFiles: readonly DriveNewFile[],
    options?: { conditional?: boolean; newFileIdsOnDisk?: ReadonlySet<string>; quietGuard?: boolean },
  ): Promise<ApplyOutcome>;
  stopWinfspAndApply(options: { force: boolean; reason: string; mode: 'interactive' | 'unattended' | 'shutdown' }): Promise<StopOutcome>;
  pollWinfspOnce(): Promise<CycleOutcome>;
  showWinfspNotice(
    key: MessageKey,
    options?: { sticky?: boolean; sealed?: EncryptedBlob | null; notebookId?: string | null; fileName?: string; path?: string },
  ): void;
  /** Closes the passing notice. */
  clearWinfspNotice(): void;
  /** Drops the kept notices whose sequence numbers are given. */
  dismissWinfspStickyNotice(seqs: readonly number[]): void;
}

export function driveActions(
  api: StoreApi<AppState>,
  replayHeld: (notebookId: string, options: { waitMs: number; forMount: boolean }) => Promise<void> = async () => undefined,
): DriveActions {
  const get = api.getState;
  const set = (patch: Partial<AppState>) => api.setState(patch);
  const mountOf = () => get().winfspMount;
  const notebookOf = (id: string) => (get().notebooks as DriveNotebook[]).find((nb) => nb.id === id);
  const unlocked = (id: string) => Object.prototype.hasOwnProperty.call(get().unlockedKeys, id);
  const gatePorts: WriteGatePorts = {
    readOnlyVersion: (id) => (id === null ? null : get().readOnlyFutureVersionByNotebook[id]),
    notebook: (id, path) => {
      const nb = (get().notebooks as DriveNotebook[]).find((x) => (id !== null ? x.id === id : normalizePath(x.path) === path));
      return nb ? { encrypted: !!nb.encryption, unlocked: unlocked(nb.id) } : null;
    },
    showError: (key) => set({ error: translate(get().appLanguage, key) }),
  };
  const logged = new Set<string>();
  const once = (key: string, code: string, detail: string, path?: string) => {
    const mount = mountOf();
    const k = `${mount?.mountedAt ?? 0}:${key}`;
    if (logged.has(k)) return;
    logged.add(k);
    void appendOpLog(code, detail, path ? { path } : undefined);
  };

  // Whether the mounted note is still the one at the mount's place.
  const stillMounted = async (mount: DriveMount) => {
    const loaded = (get().notes as DriveNote[]).find((n) => n.id === mount.noteId);
    if (loaded) return loaded.notebookId === mount.notebookId && normalizePath(loaded.path) === normalizePath(mount.notePath);
    if (!(await fs.exists(mount.notePath).catch(() => false))) return false;
    const info = await fs.readTextFile(joinPath(mount.notePath, '.noteinfo')).catch(() => null);
    if (info === null) return true;
    try {
      const named = (JSON.parse(info) as { notebookId?: unknown }).notebookId;
      return typeof named !== 'string' || named === mount.notebookId;
    } catch {
      return true;
    }
  };

  const actions: DriveActions = {
    async applyWinfspSessionEvents(mount, renameEvents, newFiles, options = {}) {
      if (renameEvents.length === 0 && newFiles.length === 0) return 'applied';
      const counts = `rename=${renameEvents.length} newFile=${newFiles.length}`;
      if (
        !unlocked(mount.notebookId) ||
        !(await checkNotebookWritable(mount.notebookPath, mount.notebookId, { mode: 'strict', quiet: options.quietGuard }, gatePorts))
      )
        return 'blocked';
      if (!(await stillMounted(mount))) return 'skipped';
      // A file deleted on the drive must not come back with a later write of the note's waiting additions.
      if (!options.conditional)
        get().forgetPendingResourceAdditions(
          mount.notebookId,
          mount.noteId,
          renameEvents.flatMap((e) => (e.type === 'FileDeleted' ? [e.resource_id] : [])),
        );
      let merged: DriveMergeResult | null = null;
      const dataDir = joinPath(mount.notePath, '._data');
      let saved;
      try {
        saved = await saveEncryptedNoteResources(mount.notePath, [], [], mount.fileExt, mount.notebookId, {
          mutate: (current) => {
            if (mount.mountedSource === 'dat' && current.source !== 'dat') throw new WinfspBaseAbsentError();
            merged = mergeDriveEvents(current, newFiles, renameEvents, {
              conditional: options.conditional,
              newFileIdsOnDisk: options.newFileIdsOnDisk,
              legacyMissingFolderPaths: mount.legacyMissingFolderPaths,
              now: new Date(sessionNow()).toISOString(),
            });
            const breakdown = Object.entries(merged.breakdown)
              .map(([k, v]) => `${k}=${v}`)
              .join(' ');
            console.log(`[KQ-DBG] applyWinfspSessionEvents breakdown: new=${newFiles.length} rename=${renameEvents.length} ${breakdown}`);
            const before = current.resourceFolders;
            return {
              resources: merged.resources,
              resourceFolders: merged.resourceFolders,
              excludedResourceIds: merged.deleted.map((d) => d.entry.id),
              excludedFolderIds: before.filter((f) => !merged!.resourceFolders.some((m) => m.id === f.id)).map((f) => f.id),
            };
          },
        });
      } catch (err) {
        if (err instanceof WinfspBaseAbsentError) {
          once('base', 'WINFSP_BASE_ABSENT', counts, mount.notePath);
          return 'blocked';
        }
        const text = errorText(err);
        if (/root/i.test(text)) once('root', 'WINFSP_APPLY_ROOT_REFUSED', counts, mount.notePath);
        else void appendOpLog('WINFSP_APPLY_FAILED', `other ${counts}`, { path: mount.notePath });
        return 'failed';
      }
      const m = merged as DriveMergeResult | null;
      if (!m) return 'failed';
      const c = m.counts;
      if (c.missingTargets > 0) void appendOpLog('WINFSP_EVENT_TARGET_MISSING', `count=${c.missingTargets}`, { path: mount.notePath });
      if (c.supplemented > 0) void appendOpLog('WINFSP_FOLDER_DEF_SUPPLEMENTED', `count=${c.supplemented}`, { path: mount.notePath });
      if (c.legacySupplemented > 0)
        void appendOpLog('WINFSP_FOLDER_DEF_LEGACY_SUPPLEMENTED', `count=${c.legacySupplemented}`, { path: mount.notePath });
      if (c.conflicts > 0) void appendOpLog('WINFSP_HELD_SKIPPED_CONFLICT', `count=${c.conflicts}`, { path: mount.notePath });
      if ((c.missingTargets > 0 || c.supplemented > 0 || c.legacySupplemented > 0) && mountOf()?.mountedAt === mount.mountedAt)
        set({ winfspMount: { ...mount, snapshotStale: true } });
      // Thumbnails go first; an encrypted file only once the row no longer names it.
      const before = m.deleted.map((d) => ({
        d,
        path: encryptedResourcePath(mount.notePath, d.entry, saved.resourceFolders, mount.fileExt),
      }));
      for (const { path } of before) await fs.remove(thumbnailPathFor(path, mount.fileExt)).catch(() => undefined);
      const mirror = await updateEncryptedResourcesMirror(mount.notebookPath, mount.noteId, mount.notePath, saved, {
        resourceIds: m.deleted.map((d) => d.entry.id),
        folderIds: m.removedFolderIds,
        folderPathPrefixes: m.removedFolderPaths,
      });
      if (!mirror.ok) {
        if (mirror.phase === 'write')
          void appendOpLog('RESOURCE_META_SYNC_FAIL', mirror.error ?? '', { id: mount.noteId, path: mount.notePath });
        void appendOpLog('WINFSP_APPLY_FAILED', `${mirror.phase === 'read' ? 'dbread' : 'db'} ${counts}`, { path: mount.notePath });
        return 'failed';
      }
      for (const { d } of before) {
        // Only a file inside this note's data folder is the deleted resource's; anything else is left.
        if (!d.encPath) continue;
        if (componentsInside(dataDir, d.encPath) === null) {
          void appendOpLog('WINFSP_HELD_ENCPATH_DROPPED', `id=${d.entry.id}`, { path: mount.notePath });
          continue;
        }
        await fs.remove(d.encPath).catch(() => undefined);
      }
      const fields = listFields(saved);
      set({ notes: get().notes.map((n) => (n.id === mount.noteId && n.notebookId === mount.notebookId ? { ...n, ...fields } : n)) });
      return 'applied';
    },

    async pollWinfspOnce() {
      if (driveFlags.pollLock) return 'neutral';
      driveFlags.pollLock = true;
      try {
        const mount = mountOf();
        if (!mount) return 'neutral';
        const renames = await call('get_winfsp_rename_events', {});
        const files = await call('get_winfsp_new_files', {});
        if (renames.length === 0 && files.length === 0) return 'ok';
        const out = await actions.applyWinfspSessionEvents(mount, renames, files.map(toDriveNewFile), { quietGuard: true });
        if (out !== 'applied') return out === 'failed' ? 'failed' : 'neutral';
        if (renames.length > 0) await call('ack_winfsp_rename_events', { upToSeq: largestSeq(renames) });
        if (files.length > 0) await call('ack_winfsp_new_files', { upToSeq: largestSeq(files) });
        if (mountOf()?.mountedAt === mount.mountedAt) set({ winfspNewCount: get().winfspNewCount + files.length });
        return 'ok';
      } catch {
        return 'failed';
      } finally {
        driveFlags.pollLock = false;
      }
    },

    async mountWinfspForNote(noteId, driveLetter, options = {}) {
      const note = (get().notes as DriveNote[]).find((n) => n.id === noteId);
      const nb = note && notebookOf(note.notebookId);
      if (!note || !nb || !nb.encryption || !unlocked(nb.id)) return 'skipped';
      const letter = DRIVE_LETTERS.includes(driveLetter.toUpperCase()) ? driveLetter.toUpperCase() : DEFAULT_DRIVE_LETTER;
      const other = mountOf();
      if (other && other.noteId !== noteId) {
        const open = await call('get_winfsp_write_handle_count', { notebookPath: '' }).catch(() => 0);
        if (open > 0) {
          set({ error: translate(get().appLanguage, 'resource.winfsp_open_files_error') });
          return 'open-files';
        }
        if (!(await (options.confirmSwap?.() ?? Promise.resolve(false)))) return 'cancelled';
        if ((await actions.stopWinfspAndApply({ force: false, reason: 'swap', mode: 'interactive' })) !== 'ok') return 'busy';
      } else if (other) return 'mounted';
      await within(replayHeld(nb.id, { waitMs: HELD_MOUNT_WAIT_MS, forMount: true }), HELD_MOUNT_WAIT_MS, undefined);
      if (driveFlags.unmounts > 0) {
        set({ winfspError: 'mount_busy' });
        return 'busy';
      }
      if (driveFlags.mountToken) {
        if (!mountOf()) set({ winfspStatus: 'mounting' });
        return 'busy';
      }
      const token = { stamp: takeLockStamp(nb.path) };
      driveFlags.mountToken = token;
      set({ winfspStatus: 'mounting', winfspError: null });
      const slow = sessionTimers.setTimeout(() => {
        if (driveFlags.mountToken === token && get().winfspStatus === 'mounting') set({ winfspError: 'mount_slow' });
      }, MOUNT_SLOW_MS);
      const ext = resourceExtension(nb.encryption.file_extension);
      try {
        await absorbResourcesConflictCopiesBeforeMount(note.path, ext, nb.id).catch(() => null);
        // Whatever the list lock still queues for this note is written before the list is read.
        await runUnderListLock(note.path, async () => undefined);
        const read = await readEncryptedNoteResources(note.path, ext, nb.id);
        if (!read.ok) {
          set({ winfspStatus: 'error', winfspError: 'mount_meta_unreadable' });
          return 'error';
        }
        let source: ListSource = read.source;
        let folders = read.resourceFolders;
        const known = new Set(folders.map((f) => virtualPath(f.path).toLowerCase()));
        const legacyMissing = [
          ...new Set(read.resources.map((r) => virtualPath(r.folder)).filter((p) => p !== '/' && !known.has(p.toLowerCase()))),
        ];
        if (folders.some((f) => f.diskName)) {
          folders = folders.map(({ diskName: _gone, ...f }) => f);
          const saved = await saveEncryptedNoteResources(note.path, read.resources, folders, ext, nb.id);
          folders = saved.resourceFolders;
          const mirror = await updateEncryptedResourcesMirror(nb.path, note.id, note.path, saved);
          if (!mirror.ok) void appendOpLog('RESOURCE_META_SYNC_FAIL', mirror.error ?? '', { id: note.id, path: note.path });
          source = 'dat';
        }
        if (!isLockStampCurrent(token.stamp)) {
          set({ winfspStatus: 'idle' });
          return 'skipped';
        }
        const ms = (iso: string) => Date.parse(iso) || 0;
        const result = await call('mount_winfsp_drive', {
          noteId: note.id,
          noteFolderPath: joinPath(note.path, '._data'),
          notebookRoot: nb.path,
          notebookId: nb.id,
          fileExtension: ext,
          resourceMetas: read.resources.map((r) => ({
            id: r.id,
            name: r.name,
            mimeType: r.mimeType,
            size: r.size,
            folder: virtualPath(r.folder),
            resShardNum: r.resShardNum ?? 0,
            createdAtMs: ms(r.createdAt),
            updatedAtMs: ms(r.updatedAt),
          })),
          resourceFolders: folders.map((f) => ({ id: f.id, path: f.path, parent: f.parent, name: f.name })),
          driveLetter: letter,
          notePath: note.path,
          mountedSource: source,
        });
        if (!isLockStampCurrent(token.stamp)) {
          await call('stop_and_drain_winfsp_drive', { force: true, cleanupTimeoutMs: 0 }).catch(
            () => void appendOpLog('winfsp-mount-discard-err', 'count=1'),
          );
          set({ winfspStatus: 'idle' });
          return 'discarded';
        }
        const mount: DriveMount = {
          noteId: note.id,
          notePath: note.path,
          notebookId: nb.id,
          notebookPath: nb.path,
          fileExt: ext,
          driveLetter: result.drive_letter.replace(/:$/, '') || letter,
          mountPath: result.mount_path || undefined,
          mountedAt: sessionNow(),
          snapshotStale: false,
          legacyMissingFolderPaths: legacyMissing,
          mountedSource: source,
        };
        set({ winfspMount: mount, winfspStatus: 'mounted', winfspError: null, winfspNewCount: 0, winfspBlockedPaths: [] });
        void call('open_drive_in_explorer', { driveLetter: mount.driveLetter }).catch(() => undefined);
        if (result.nested_resources_named) void get().rescanEncryptedResources(note.id, nb.id);
        return 'mounted';
      } catch (err) {
        const text = errorText(err);
        if (text.includes('winfsp-mount-abandoned')) {
          set({ winfspStatus: 'idle' });
          return 'discarded';
        }
        if (text.includes('winfsp-mounting') || text.includes('winfsp-stopping')) {
          set({ winfspStatus: mountOf() ? 'mounted' : 'idle', winfspError: 'mount_busy' });
          return 'busy';
        }
        set({ winfspStatus: 'error', winfspError: text });
        return 'error';
      } finally {
        sessionTimers.clearTimeout(slow);
        if (driveFlags.mountToken === token) driveFlags.mountToken = null;
      }
    },

    async stopWinfspAndApply({ force, reason, mode }) {
      const shutdown = mode === 'shutdown';
      const statusBefore = get().winfspStatus;
      driveFlags.unmounts++;
      set({ winfspStatus: 'stopping', winfspBlockedPaths: [] });
      const started = sessionNow();
      let locked = false;
      try {
        const lockLimit = shutdown ? SHUTDOWN_LOCK_WAIT_MS : STOP_WAIT_MS;
        while (driveFlags.pollLock && sessionNow() - started < lockLimit) await sleep(50);
        if (!driveFlags.pollLock) {
          driveFlags.pollLock = true;
          locked = true;
        }
        const remaining = Math.max(200, STOP_WAIT_MS - (sessionNow() - started));
        const mount = mountOf();
        let drained: { new_files: NewFileInfo[]; rename_events: RenameEvent[] } | typeof TIMED_OUT;
        try {
          const reply = call('stop_and_drain_winfsp_drive', { force, cleanupTimeoutMs: shutdown ? SHUTDOWN_CLEANUP_MS : remaining });
          drained = shutdown ? await reply : await timedOut(reply, remaining);
        } catch (err) {
          const text = errorText(err);
          if (text.includes('winfsp-open-handles') && !force) {
            const paths = await within(call('get_winfsp_write_handle_paths', { notebookPath: '' }), QUERY_LIMIT_MS, [] as string[]);
            set({ winfspStatus: 'mounted', winfspBlockedPaths: paths });
            return 'open-handles';
          }
          if (text.includes('winfsp-stopping')) {
            if (shutdown)
              while ((await call('winfsp_drive_switching', {}).catch(() => false)) && get().exitWait !== 'done') await sleep(250);
            set({ winfspStatus: statusBefore });
            return 'busy';
          }
          throw err;
        }
        if (drained === TIMED_OUT && !force) {
          const still = mount ? await within(call('is_winfsp_note_mounted', { noteId: mount.noteId }), QUERY_LIMIT_MS, true) : false;
          if (still) {
            set({ winfspStatus: 'mounted' });
            if ((await call('get_winfsp_cleanup_count', { notebookPath: '' }).catch(() => 0)) > 0) return 'encrypting';
            if ((await call('get_winfsp_write_handle_count', { notebookPath: '' }).catch(() => 0)) > 0) {
              set({
                winfspBlockedPaths: await within(
                  call('get_winfsp_write_handle_paths', { notebookPath: '' }),
                  QUERY_LIMIT_MS,
                  [] as string[],
                ),
              });
              return 'open-handles';
            }
            return 'timeout';
          }
        }
        const got = drained === TIMED_OUT ? { new_files: [], rename_events: [] } : drained;
        if (mount && (got.new_files.length > 0 || got.rename_events.length > 0 || drained === TIMED_OUT)) {
          const apply = actions.applyWinfspSessionEvents(mount, got.rename_events, got.new_files.map(toDriveNewFile), { quietGuard: true });
          const outcome = mode === 'unattended' ? await apply : await within(apply, APPLY_WAIT_MS, 'timeout' as const);
          if (outcome !== 'applied' || drained === TIMED_OUT) {
            void appendOpLog(
              'winfsp-apply-incomplete',
              `rename=${got.rename_events.length} newFile=${got.new_files.length} reason=${reason} stepD=${drained === TIMED_OUT ? 'timeout' : outcome}`,
            );
            actions.showWinfspNotice('resource.winfsp_apply_incomplete', { sticky: true, notebookId: mount.notebookId });
          }
        }
        set({ winfspMount: null, winfspNewCount: 0, winfspBlockedPaths: [], winfspError: null, winfspStatus: 'idle' });
        return 'ok';
      } catch (err) {
        set({ winfspStatus: mountOf() ? 'mounted' : 'idle', winfspError: errorText(err) });
        return 'busy';
      } finally {
        if (locked) driveFlags.pollLock = false;
        driveFlags.unmounts--;
      }
    },

    showWinfspNotice(key, options = {}) {
      const notice: WinfspNotice = {
        seq: ++noticeSeq,
        key,
        sealed: options.sealed ?? null,
        notebookId: options.notebookId ?? null,
        fileName: options.fileName ?? null,
        path: options.path ?? null,
        at: sessionNow(),
      };
      if (options.sticky) set({ winfspStickyNotices: [...get().winfspStickyNotices, notice] });
      else set({ winfspNotice: notice });
    },

    clearWinfspNotice() {
      set({ winfspNotice: null });
    },

    dismissWinfspStickyNotice(seqs) {
      const gone = new Set(seqs);
      set({ winfspStickyNotices: get().winfspStickyNotices.filter((n) => !gone.has(n.seq)) });
    },
  };
  return actions;
}
