// The shell's update and process services as the pages call them, and the update kept
// from the last successful check (outside the application state: it carries the host's handle).

import { getBridge } from '../client/bridge';
import { notesDbPeekHeaderVersions } from '../client/commands';
import { stores } from '../client/shell';
import { getWindowStore } from '../frame/store';
import { CHECK_MS, FORCED_INSTALL_MS, evaluateLock, runStartupGate, type GatePorts, type GateState, type LockPorts, type UpdateOffer } from './updates';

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

let kept: UpdateOffer | null = null;
export const keptUpdate = () => kept;
export const keepUpdate = (offer: UpdateOffer | null) => void (kept = offer);

function lockPorts(): LockPorts & { version: Promise<string> } {
  const version = plugin<string>('app|version').catch(() => '');
  return {
    version,
    runningVersion: '',
    savedVaultPath: async () => {
      const v = await stores.open('vault-settings.json').get('vaultPath');
      return typeof v === 'string' && v !== '' ? v : null;
    },
    peek: (vaultPath) => notesDbPeekHeaderVersions({ vaultPath }),
  };
}

async function readyLockPorts(): Promise<LockPorts> {
  const ports = lockPorts();
  return { ...ports, runningVersion: await ports.version };
}

/** The main window's gate, then the vault. */
export async function startMainWindow(initVault: () => void): Promise<void> {
  const store = getWindowStore();
  const ports: GatePorts = {
    ...(await readyLockPorts()),
    get: () => store.getState() as unknown as GateState,
    set: (patch) => store.setState(patch as never),
    check: (ms) => updater.check(ms),
    keep: keepUpdate,
    initVault,
  };
  await runStartupGate(ports);
}

/** The forced update: check again, re-evaluate the lock, download and install, relaunch. */
export async function runForcedUpdate(): Promise<void> {
  const store = getWindowStore();
  const offer = await updater.check(CHECK_MS);
  if (!offer) throw new Error('no_update');
  keepUpdate(offer);
  store.setState({ updateAvailable: { version: offer.version, notes: offer.body ?? '' }, updateStatus: 'available' } as never);
  const lock = await evaluateLock(offer, await readyLockPorts());
  if (lock) store.setState({ forceUpdateLock: lock } as never);
  await updater.downloadAndInstall(offer.rid, FORCED_INSTALL_MS);
  await processService.relaunch();
}
