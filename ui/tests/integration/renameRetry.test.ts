// The atomic text writer against the real back end with its rename refused by an injected
// system error: busy files are tried again after 50, 150 and 400 ms, a move across file
// systems never, and no temporary file outlives a failure.

import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { setSessionClock } from '../../client/sessions';
import { atomicWriteText } from '../../vault/atomicText';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('rename retries of the atomic text writer', () => {
  let host: ServeHandle | null = null;
  afterEach(async () => {
    setSessionClock(null);
    setBridge(null);
    await host?.stop();
    host = null;
  });

  it.each([
    ['busy twice, then written', 'fail:16*2', [50, 150], true],
    ['busy every time', 'fail:16', [50, 150, 400], false],
    ['permission refused every time', 'fail:13', [50, 150, 400], false],
    ['across file systems', 'fail:18', [], false],
  ])('%s', async (_name, fault, expectedWaits, written) => {
    host = await startServe({ barePages: ['index.html'], env: { QUILLMAR_FAULTS: `rename_replace.flush=${fault}` } });
    setBridge(await host.connect('/'));
    // A clock that records each wait and lets it pass at once.
    const waits: number[] = [];
    setSessionClock({ now: () => 0, setTimeout: (fn, ms) => (waits.push(ms), setImmediate(fn)), clearTimeout: () => undefined });
    const dir = mkdtempSync(join(tmpdir(), 'quillmar-renameretry-'));
    try {
      await call('grant_fs_scope', { path: dir });
      const file = join(dir, 'manifest.json');
      writeFileSync(file, 'old');
      const write = atomicWriteText(file, 'new');
      if (written) await write;
      else await expect(write).rejects.toThrow(/\(os error \d+\)/);
      expect(waits).toEqual(expectedWaits);
      expect(readFileSync(file, 'utf8')).toBe(written ? 'new' : 'old');
      expect(readdirSync(dir)).toEqual(['manifest.json']);
      expect(existsSync(`${file}.tmp`)).toBe(false);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
