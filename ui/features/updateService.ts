// The shell's update and process services as the pages call them, the update kept from the
// last successful check (outside the application state: it carries the host's handle), and
// the window's update actions over them: the start-up gate, the forced update, the check
// from the settings, the banner's download and the requests of the other windows.

import { getBridge } from '../client/bridge';
import { notesDbPeekHeaderVersions } from '../client/commands';
import { stores, windows } from '../client/shell';
import { beforeInstallHook } from '../window/exit';
import { framePorts, type FramePorts } from '../window/framePorts';
import { translate } from '../i18n/translator';
import { getWindowStore, type AppStore } from '../state/store';
import { onWindowEvent, sendWindowEvent } from '../window/windowEvents';
import { thisWindow } from '../window/windowKind';
import {
  CHECK_MS,
  FORCED_INSTALL_MS,
  checkForUpdates as runCheck,
  evaluateLock,
  noticeOf,
  runStartupUpdateGate,
  startUpdateDownload as runDownload,
  type GatePorts,
  type GateState,
  type LockPorts,
  type UpdateFields,
  type UpdateOffer,
} from './updates';

const plugin = <T>(op: string, args: Record<string, unknown> = {}) => getBridge().invoke(`plugin:${op}`, args) as Promise<T>;

export const updater = {
  check: (timeoutMs: number) => plugin<UpdateOffer | null>('updater|check', { timeout: timeoutMs }),
  download: (rid: number) => plugin<null>('updater|download', { rid }),
  install: (rid: number) => plugin<null>('updater|install', { rid }),
  downloadAndInstall: (rid: number, timeoutMs: number) => plugin<null>('updater|download_and_install', { rid, timeout: timeoutMs }),
};

export const processService = {
  exit: (code = 0) => plugin<null>('process|exit', { code }),
  relaunch: () => plugin<null>('process|restart'),
};

/** The shell's application version, read once. */
let version: Promise<string> | null = null;
export const appVersion = () => (version ??= plugin<string>('app|version').catch(() => ''));

let kept: UpdateOffer | null = null;
export const keptUpdate = () => kept;
export const keepUpdate = (offer: UpdateOffer | null) => void (kept = offer);

async function lockPorts(): Promise<LockPorts> {
  return {
    runningVersion: await appVersion(),
    savedVaultPath: async () => {
      const v = await stores.open('vault-settings.json').get('vaultPath');
      return typeof v === 'string' && v !== '' ? v : null;
    },
    peek: (vaultPath) => notesDbPeekHeaderVersions({ vaultPath }),
  };
}

const fields = (): UpdateFields => getWindowStore().getState();
const setFields = (patch: Partial<UpdateFields> | Partial<GateState>) => getWindowStore().setState(patch);

/** The main window's gate, then the vault. */
export async function startMainWindow(initVault: () => void): Promise<void> {
  const store = getWindowStore();
  const ports: GatePorts = {
    ...(await lockPorts()),
    get: (): GateState => store.getState(),
    set: setFields,
    check: (ms) => updater.check(ms),
    keep: keepUpdate,
    initVault,
  };
  await runStartupUpdateGate(ports);
}

/** The forced update: check again, re-evaluate the lock, download and install, relaunch. */
export async function runForcedUpdate(): Promise<void> {
  const offer = await updater.check(CHECK_MS);
  if (!offer) throw new Error('no_update');
  keepUpdate(offer);
  setFields({ updateAvailable: noticeOf(offer), updateStatus: 'available' });
  const lock = await evaluateLock(offer, await lockPorts());
  if (lock) setFields({ forceUpdateLock: lock });
  await updater.downloadAndInstall(offer.rid, FORCED_INSTALL_MS);
  await processService.relaunch();
}

/** The settings' check-now; true when it found nothing. */
export function checkForUpdates(): Promise<boolean> {
  return runCheck({ get: fields, set: setFields, check: (ms) => updater.check(ms), keep: keepUpdate });
}

let exiting: () => boolean = () => false;

/** The main window's download and install (the banner, the settings, the read-only banner). */
export function startUpdateDownload(): Promise<void> {
  const store = getWindowStore();
  return runDownload({
    get: fields,
    set: setFields,
    kept: keptUpdate,
    keep: keepUpdate,
    exiting: () => exiting(),
    download: (offer) => updater.download(offer.rid),
    blurPage: () => (document.activeElement as HTMLElement | null)?.blur?.(),
    beforeInstall: beforeInstallHook(),
    flushPendingNoteUpdates: () => store.getState().flushPendingNoteUpdates(),
    currentNoteSaveState: () => framePorts.currentNoteSaveState(),
    saveCurrentNote: () => framePorts.saveCurrentNote(),
    install: (offer) => updater.install(offer.rid),
    relaunch: () => processService.relaunch(),
    showError: (key) => store.getState().setError(translate(store.getState().appLanguage, key)),
  });
}

/** The exit waits while an update installs. */
export const updateFramePorts: Pick<FramePorts, 'updateInstalling'> = { updateInstalling: () => fields().updateStatus === 'installing' };

/**
 * The main window's side: the exit waits while an update installs, and the other windows'
 * requests focus it and start the download. `isExiting` tells whether an exit runs.
 */
export async function startUpdateListeners(isExiting: () => boolean): Promise<() => void> {
  exiting = isExiting;
  const releases = await Promise.all([
    onWindowEvent('kq-request-update-install', () => {
      void windows.focus().catch(() => undefined);
      void startUpdateDownload();
    }),
    shareUpdateState(getWindowStore()),
  ]);
  return () => releases.forEach((r) => r());
}

const updateStateOf = (s: UpdateFields) => ({ updateAvailable: s.updateAvailable, updateStatus: s.updateStatus });
const announce = (s: UpdateFields) =>
  sendWindowEvent('kq-update-state', updateStateOf(s)).catch((err: unknown) => console.warn('[updater] update state not sent:', err));

/** The main window tells the others of its update whenever it changes, and to one that asks. */
async function shareUpdateState(store: AppStore): Promise<() => void> {
  const releaseAsks = await onWindowEvent('kq-update-state-request', () => void announce(store.getState()));
  const releaseChanges = store.subscribe((s, before) => {
    if (s.updateAvailable !== before.updateAvailable || s.updateStatus !== before.updateStatus) void announce(s);
  });
  return () => {
    releaseAsks();
    releaseChanges();
  };
}

/**
 * A note or compact window keeps the main window's update in its own store, so that its
 * read-only notice offers the update's button; it asks once at start for what main knows.
 */
export async function followMainUpdateState(store: AppStore): Promise<() => void> {
  const release = await onWindowEvent('kq-update-state', (p) => {
    const s = store.getState();
    if (p && (s.updateAvailable?.version !== p.updateAvailable?.version || s.updateStatus !== p.updateStatus))
      store.setState(updateStateOf(p));
  });
  await sendWindowEvent('kq-update-state-request', null).catch((err: unknown) =>
    console.warn('[updater] update state not asked for:', err),
  );
  return release;
}

/** The read-only banner's button: the main window installs; any other window asks it to. */
export function requestUpdateInstall(): void {
  if (thisWindow().kind === 'main') {
    void startUpdateDownload();
    return;
  }
  sendWindowEvent('kq-request-update-install', null).catch((err: unknown) => console.warn('[updater] request to main failed:', err));
}

/** Closes the banner until the next start. */
export const dismissUpdateBanner = () => getWindowStore().setState({ updateDismissedForSession: true });

/** Automatic checking at start: stored at once, read at the next start. */
export function setAutoCheckUpdates(on: boolean): void {
  try {
    localStorage.setItem('autoCheckUpdates', on ? 'true' : 'false');
  } catch (err) {
    console.warn('[updater] the automatic-check setting could not be stored:', err);
  }
  getWindowStore().setState({ autoCheckUpdates: on });
}
