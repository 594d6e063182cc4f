// The wait of the exit and of a closing note window for a notebook's resource writes: the
// writes pending when it starts, of that notebook only, for at most the time given.

import { afterEach, describe, expect, it } from 'vitest';
import { setSessionClock } from '../../client/sessions';
import { pendingEncryptedResourceWrites, trackEncryptedResourceWrite, waitEncryptedResourceWrites } from '../../storage/resourceList';
import { manualClock } from '../manualClock';

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

afterEach(() => setSessionClock(null));

describe('pending encrypted resource writes', () => {
  it('waits for the notebook’s writes under way, whatever their end, and not for another notebook’s', async () => {
    const clock = manualClock();
    setSessionClock(clock);
    const image = deferred();
    const other = deferred();
    void trackEncryptedResourceWrite('/v/NB1', image.promise).catch(() => undefined);
    void trackEncryptedResourceWrite('/v/NB2', other.promise);
    expect(pendingEncryptedResourceWrites('/v/NB1/')).toHaveLength(1);
    let ended: boolean | null = null;
    const wait = waitEncryptedResourceWrites('/v/NB1', 3_000).then((v) => (ended = v));
    await clock.advance(2_999);
    expect(ended).toBeNull();
    image.reject(new Error('disk full'));
    await wait;
    expect(ended).toBe(true);
    expect(pendingEncryptedResourceWrites('/v/NB1')).toEqual([]);
    // Nothing pending: at once.
    expect(await waitEncryptedResourceWrites('/v/NB1', 3_000)).toBe(true);
    other.resolve();
  });

  it('gives up after the time given while a write still runs', async () => {
    const clock = manualClock();
    setSessionClock(clock);
    const stuck = deferred();
    void trackEncryptedResourceWrite('/v/NB3', stuck.promise);
    const wait = waitEncryptedResourceWrites('/v/NB3', 1_500);
    await clock.advance(1_500);
    expect(await wait).toBe(false);
    stuck.resolve();
  });
});
