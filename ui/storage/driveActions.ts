// The drive's store actions and their wiring in the main window: the held-events replay
// before a mount and after an unlock, the poll loop while a note is mounted, the notices of
// files the drive could not encrypt, and the vault's questions about the drive.

import type { StoreApi } from 'zustand/vanilla';
import { joinPath, normalizePath } from '../client/helpers';
import { call } from '../client/invoke';
import { listenBackend } from '../client/events';
import type { EncryptedBlob } from '../client/records';
import { fs } from '../client/shell';
import { appendOpLog } from '../client/oplog';
import { sessionTimers } from '../client/sessions';
import type { FramePorts } from '../window/framePorts';
import type { AppState } from '../state/store';
import { NotebookLockBlockedError, plugDrivePorts } from '../vault/loadPorts';
import { driveActions, driveFlags, encryptErrorKey, startPollLoop, type DriveActions } from './drive';
import { heldReplayer } from './heldEvents';
import { resourceFilesOnDisk } from './resourceList';

export interface DriveStoreActions extends DriveActions {
  _applyHeldWinfspEvents(notebookId: string, options: { waitMs: number; forMount: boolean }): Promise<void>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends DriveStoreActions {}
}

interface HeldNote {
  id: string;
  notebookId: string;
  path: string;
  isTrashed?: boolean;
}
interface HeldNotebook {
  id: string;
  path: string;
}

const HELD_UNLOCK_WAIT_MS = 4_000;

/** The event's sealed part when it is one: a text nonce and a text ciphertext. */
function sealedPart(sealed: unknown): EncryptedBlob | null {
  if (typeof sealed !== 'object' || sealed === null) return null;
  const { nonce, ciphertext } = sealed as { nonce?: unknown; ciphertext?: unknown };
  return typeof nonce === 'string' && typeof ciphertext === 'string' ? { nonce, ciphertext } : null;
}

export function driveStoreActions(api: StoreApi<AppState>): DriveStoreActions {
  const get = api.getState;
  let apply: DriveActions['applyWinfspSessionEvents'] = async () => 'failed';
  let timeoutLogged = false;
  const replay = heldReplayer({
    heldDir: async () => joinPath(await fs.resolveDirectory('appLocalData'), 'rescue', 'winfsp-events'),
    isUnlocked: (id) => get().isNotebookUnlocked(id),
    resolveNote: async (noteId, notebookId) => {
      const nb = (get().notebooks as HeldNotebook[]).find((n) => n.id === notebookId);
      if (!nb) return 'unresolved';
      const note = (get().notes as HeldNote[]).find((n) => n.id === noteId && n.notebookId === notebookId);
      if (!note) return 'unresolved';
      if (note.isTrashed) return 'trashed';
      return (await fs.exists(note.path).catch(() => false)) ? { notePath: note.path, notebookPath: nb.path } : null;
    },
    apply: (mount, evs, files, options) => apply(mount, evs, files, options),
    idsOnDisk: async (notePath, ext, ids) => {
      const onDisk = await resourceFilesOnDisk(notePath, ext).catch(() => null);
      return new Set(ids.filter((id) => onDisk?.has(id)));
    },
  });
  const replayHeld = async (notebookId: string, options: { waitMs: number; forMount: boolean }) => {
    let done = false;
    const run = replay(notebookId).finally(() => (done = true));
    await Promise.race([run, new Promise((r) => sessionTimers.setTimeout(() => r(undefined), options.waitMs))]);
    if (!done && options.forMount && !timeoutLogged) {
      timeoutLogged = true;
      void appendOpLog('WINFSP_HELD_MOUNT_WAIT_TIMEOUT', `waitMs=${options.waitMs}`);
    }
  };
  const actions = driveActions(api, replayHeld);
  apply = actions.applyWinfspSessionEvents;

  return { ...actions, _applyHeldWinfspEvents: replayHeld };
}

/**
 * What only the main window runs for the drive: the poll loop while a note is mounted, the
 * held-events replay after an unlock, the encrypt-error notices, the vault's questions about
 * the drive and the exit's stop of it. Gives the release of all of it.
 */
export async function startMainDrive(api: StoreApi<AppState>): Promise<() => void> {
  const get = api.getState;
  let loop: { stop(): void } | null = null;
  const follow = (s: AppState) => {
    if (s.winfspMount && !loop) loop = startPollLoop(() => get().pollWinfspOnce());
    else if (!s.winfspMount && loop) {
      loop.stop();
      loop = null;
    }
  };
  const releases: (() => void)[] = [];
  releases.push(api.subscribe(follow));
  follow(get());
  // Events sealed away while a notebook was locked come back after its unlock.
  releases.push(
    api.subscribe((s, before) => {
      for (const id of Object.keys(s.unlockedKeys))
        if (!Object.prototype.hasOwnProperty.call(before.unlockedKeys, id))
          void get()._applyHeldWinfspEvents(id, { waitMs: HELD_UNLOCK_WAIT_MS, forMount: false });
    }),
  );
  const showing = (notebookId: string) => get().winfspMount?.notebookId === notebookId;
  const driveHoldError = (notebookId: string) => (showing(notebookId) ? new NotebookLockBlockedError(notebookId, 'winfsp-mounted') : null);
  // A start made after this one plugs its own routines; this one's end then leaves them.
  releases.push(
    plugDrivePorts({
      driveHoldError,
      stopDriveIfShowing: async (notebookId) => {
        if (!showing(notebookId)) return;
        const out = await get().stopWinfspAndApply({ force: true, reason: 'lock', mode: 'unattended' });
        if (out !== 'ok') throw new NotebookLockBlockedError(notebookId, `winfsp-${out}`);
      },
      driveMountStarting: () => driveFlags.mountToken !== null,
    }),
  );
  const unlisten = await listenBackend('resource-encrypt-error', (p) => {
    const nb = (get().notebooks as HeldNotebook[]).find((n) => p.notebookRoot && normalizePath(n.path) === normalizePath(p.notebookRoot));
    // The file name stays sealed in the store; the notice lines open it while the notebook is unlocked.
    get().showWinfspNotice(encryptErrorKey(p.kind), { sticky: true, sealed: sealedPart(p.sealed), notebookId: nb?.id ?? null });
  });
  releases.push(unlisten);
  return () => {
    loop?.stop();
    loop = null;
    for (const r of releases.splice(0)) r();
  };
}

/** The exit asks for the files still open on the drive, then stops it. */
export function driveFramePorts(store: StoreApi<AppState>): Pick<FramePorts, 'openDriveFiles' | 'stopDrive'> {
  const get = store.getState;
  return {
    openDriveFiles: async () => (get().winfspMount ? call('get_winfsp_write_handle_paths', { notebookPath: '' }) : []),
    stopDrive: async () => {
      if (get().winfspMount) await get().stopWinfspAndApply({ force: true, reason: 'shutdown', mode: 'shutdown' });
    },
  };
}
