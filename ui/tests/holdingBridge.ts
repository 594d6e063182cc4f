// A bridge over the real back end that holds chosen commands on their way there (request)
// or on their way back (reply), so that a test can set calls against each other in one
// order. Each hold catches the first call of its command sent after it was asked for.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { setBridge, type HostBridge } from '../client/bridge';
import { grantFsScope } from '../client/commands';
import * as S from '../client/sessions';
import { createAppStore } from '../frame/store';
import { type AppStore } from '../state/store';
import { pagingServices } from '../storage/paging';
import { manualClock, type ManualClock } from './manualClock';
import { id8, seedNotebook } from './noteSeed';
import { notebookRecord } from './storeRecords';
import { quietStorePorts } from './unit/recordingBridge';
import { startServe, type ServeHandle } from './serveHost';

export interface HoldingBridge {
  bridge: HostBridge;
  /** Holds `cmd` once; `held` resolves when it is held, and `release` lets it go. */
  hold(cmd: string, at: 'request' | 'reply'): { held: Promise<void>; release: () => void };
  /** Forgets the holds not yet taken. */
  reset(): void;
}

interface Hold {
  cmd: string;
  at: 'request' | 'reply';
  seen(): void;
  until: Promise<void>;
}

/** `sent` hears each call as it goes out, with its answer. */
export function holdingBridge(real: HostBridge, sent: (cmd: string, answer: Promise<unknown>) => void = () => undefined): HoldingBridge {
  let holds: Hold[] = [];
  const take = (cmd: string, at: Hold['at']) => {
    const found = holds.find((h) => h.cmd === cmd && h.at === at);
    if (found) holds = holds.filter((h) => h !== found);
    return found;
  };
  return {
    bridge: {
      async invoke(cmd, args) {
        const before = take(cmd, 'request');
        if (before) {
          before.seen();
          await before.until;
        }
        const after = take(cmd, 'reply');
        const answer = real.invoke(cmd, args);
        sent(cmd, answer);
        const value = await answer;
        if (after) {
          after.seen();
          await after.until;
        }
        return value;
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    },
    hold(cmd, at) {
      let seen!: () => void;
      let release!: () => void;
      const held = new Promise<void>((r) => (seen = r));
      holds.push({ cmd, at, seen, until: new Promise<void>((r) => (release = r)) });
      return { held, release };
    },
    reset: () => void (holds = []),
  };
}

export interface Served {
  dir: string;
  holding(): HoldingBridge;
  clock(): ManualClock;
  /** A main window's store on a new notebook "NB" of two notes in `dir`, the first selected (its body not loaded). */
  selected(): Promise<{ store: AppStore; nb: string }>;
}

/**
 * A test file's served program with a holding bridge over it and plain notebook sessions
 * (on a clock that moves only when told), in a folder of its own under the system's temp
 * folder: started before the file's tests, ended after them, its holds and clock fresh for
 * each test. `sent` as for holdingBridge.
 */
export function servedWithHolds(prefix: string, sent?: (cmd: string, answer: Promise<unknown>) => void): Served {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  let count = 0;
  let host: ServeHandle | undefined;
  let holding: HoldingBridge | undefined;
  let clock: ManualClock | undefined;
  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    holding = holdingBridge(await host.connect('/'), sent);
    setBridge(holding.bridge);
    S.installNotesDbSessions(() => undefined);
    S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await grantFsScope({ path: dir });
  });
  afterAll(async () => {
    S.setSessionClock(null);
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(() => {
    holding!.reset();
    clock = manualClock();
    S.setSessionClock(clock);
    setBridge(holding!.bridge);
  });
  async function selected() {
    const nb = join(dir, `nb${++count}`);
    await seedNotebook(nb, 2);
    const store = createAppStore(quietStorePorts, null);
    store.setState({ notebooks: [notebookRecord({ id: 'NB', path: nb, name: 'Book' })], selectedNotebookId: 'NB' });
    await pagingServices(store).loadFirstPage('NB');
    store.setState({ selectedNoteId: id8(0) });
    return { store, nb };
  }
  return { dir, holding: () => holding!, clock: () => clock!, selected };
}
