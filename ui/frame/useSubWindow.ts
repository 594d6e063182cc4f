// The frame of a note or compact window: its mount steps and its answer to the
// save-and-close request, for as long as its view is mounted.

import { useEffect } from 'react';
import { onRootMounted } from './boot';
import { framePorts } from '../window/framePorts';
import { answerGateSave } from '../window/gateSave';
import { getShortcuts } from '../client/vaultPrefs';
import { listenFrameKeys } from '../window/shortcuts';
import { getWindowStore, type AppStore } from '../state/store';
import { getNotesDbReadOnlyVersion, onNotesDbReadOnlyChange } from '../client/sessions';
import type { WindowIdentity } from '../window/windowKind';
import { followMainUpdateState } from '../features/updateService';

export function useSubWindowFrame(me: WindowIdentity & { kind: 'note' | 'compact' }): void {
  useEffect(() => {
    onRootMounted(me, getWindowStore());
    const releases: (() => void)[] = [];
    let gone = false;
    const keep = (p: Promise<() => void>) =>
      p.then((r) => (gone ? r() : releases.push(r))).catch((err: unknown) => console.error('[frame] listener unavailable:', err));
    keep(answerGateSave(me.kind, me.label, framePorts));
    keep(followMainUpdateState(getWindowStore()));
    releases.push(followReadOnlyVersions(getWindowStore()));
    releases.push(listenFrameKeys(window, me.kind, () => getShortcuts(), getWindowStore(), framePorts));
    return () => {
      gone = true;
      for (const r of releases.splice(0)) r();
    };
  }, [me]);
}

/**
 * A note or compact window opens its notebook's database without the main window's
 * selection steps; the versions those opens find (a database a newer version wrote) are
 * kept per notebook here, so that the window's read-only notice shows.
 */
export function followReadOnlyVersions(store: AppStore): () => void {
  const apply = () => {
    const s = store.getState();
    const next: Record<string, number> = {};
    for (const nb of s.notebooks) {
      const version = getNotesDbReadOnlyVersion(nb.path);
      if (version !== null) next[nb.id] = version;
    }
    const kept = s.readOnlyFutureVersionByNotebook;
    const same = Object.keys(next).length === Object.keys(kept).length && Object.entries(next).every(([id, v]) => kept[id] === v);
    if (!same) store.setState({ readOnlyFutureVersionByNotebook: next });
  };
  apply();
  const releaseOpens = onNotesDbReadOnlyChange(apply);
  const releaseList = store.subscribe((s, before) => {
    if (s.notebooks !== before.notebooks) apply();
  });
  return () => {
    releaseOpens();
    releaseList();
  };
}
