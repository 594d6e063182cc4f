// A gate shared by several callers: never more jobs running than its limit, a failed job
// gives its place up, every job's result comes back to its caller.

import { describe, expect, it } from 'vitest';
import { eachLimited, sharedLimit } from '../../storage/bulk';

describe('sharedLimit', () => {
  it('holds three callers of five each to five jobs at once, and a failure frees its place', async () => {
    const gate = sharedLimit(5);
    let running = 0;
    let peak = 0;
    const results: string[] = [];
    const job = (name: string) => async () => {
      running++;
      peak = Math.max(peak, running);
      // Several turns of the event loop, so that jobs overlap.
      for (let i = 0; i < 3; i++) await Promise.resolve();
      running--;
      if (name.endsWith('-3')) throw new Error(name);
      return name;
    };
    await Promise.all(
      ['a', 'b', 'c'].map((caller) =>
        eachLimited([0, 1, 2, 3, 4, 5], 5, async (i) => {
          results.push(await gate(job(`${caller}-${i}`)).catch((err: Error) => `failed ${err.message}`));
        }),
      ),
    );
    expect(peak).toBe(5);
    expect(running).toBe(0);
    expect(results).toHaveLength(18);
    expect(results.filter((r) => r.startsWith('failed')).sort()).toEqual(['failed a-3', 'failed b-3', 'failed c-3']);
  });
});
