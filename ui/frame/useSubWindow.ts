// The frame of a note or compact window: its mount steps and its answer to the
// save-and-close request, for as long as its view is mounted.

import { useEffect } from 'react';
import { onRootMounted } from './boot';
import { framePorts } from './framePorts';
import { answerGateSave } from './gateSave';
import { getShortcuts } from '../client/vaultPrefs';
import { listenFrameKeys } from './shortcuts';
import { getWindowStore } from './store';
import type { WindowIdentity } from './windowKind';

export function useSubWindowFrame(me: WindowIdentity & { kind: 'note' | 'compact' }): void {
  useEffect(() => {
    onRootMounted(me, getWindowStore());
    let release: (() => void) | null = null;
    let gone = false;
    void answerGateSave(me.kind, me.label, framePorts).then((r) => (gone ? r() : (release = r)));
    const releaseKeys = listenFrameKeys(window, me.kind, () => getShortcuts(), getWindowStore(), framePorts);
    return () => {
      gone = true;
      release?.();
      releaseKeys();
    };
  }, [me]);
}
