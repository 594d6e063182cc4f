// The page's window-event listeners: one whose registration with the host fails leaves no
// listener behind in the page.

import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { events } from '../../client/shell';
import { recordWindow } from './recordingBridge';

describe('window events', () => {
  afterEach(() => setBridge(null));

  it.each([
    { name: 'the host registers the listener', refused: false },
    { name: 'the host refuses it', refused: true },
  ])('$name', async ({ refused }) => {
    const w = recordWindow((c) => (c.cmd === 'plugin:event|listen' ? (refused ? new Error('no window') : 7) : null));
    const listening = events.listen('window:focus', () => undefined);
    if (refused) {
      await expect(listening).rejects.toBe('no window');
      expect(w.listening('window:focus')).toBe(false);
      return;
    }
    const release = await listening;
    expect(w.listening('window:focus')).toBe(true);
    release();
    expect(w.listening('window:focus')).toBe(false);
    expect(w.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
  });
});
