// The update service through the real `quillmar --serve`, as a page reaches it: a loopback
// update server, a key pair made here with minisign, a check, a refused package signed by
// another key, then download and install, after which the program names its install helper
// on the error stream and exits with 0 (test hosts never start the helper).

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

const DEB = '!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('updates through quillmar --serve', () => {
  const keys = mkdtempSync(join(tmpdir(), 'quillmar-update-keys-'));
  const sign = (who: string) => {
    writeFileSync(join(keys, 'p.deb'), DEB);
    execFileSync('minisign', ['-S', '-s', `${who}.key`, '-m', 'p.deb', '-x', 'p.minisig', '-t', 'version:0.2.0'], {
      cwd: keys,
      stdio: 'ignore',
    });
    return readFileSync(join(keys, 'p.minisig')).toString('base64');
  };
  let server: Server;
  let base = '';
  let host: ServeHandle | undefined;

  beforeAll(async () => {
    for (const who of ['a', 'b'])
      execFileSync('minisign', ['-G', '-W', '-p', `${who}.pub`, '-s', `${who}.key`], { cwd: keys, stdio: 'ignore' });
    const good = sign('a');
    const foreign = sign('b');
    server = createServer((req, res) => {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      if (url.pathname === '/latest.json') {
        const signature = url.searchParams.has('foreign') ? foreign : good;
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify({ version: '0.2.0', platforms: { 'linux-x86_64': { url: `${base}/p.deb`, signature } } }));
      } else if (url.pathname === '/p.deb') {
        res.end(DEB);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const address = server.address();
    base = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  });
  afterAll(async () => {
    await host?.stop();
    await new Promise((r) => server.close(r));
    rmSync(keys, { recursive: true, force: true });
  });

  const start = (endpoint: string) =>
    startServe({
      barePages: ['index.html'],
      args: ['--update-endpoint', endpoint, '--update-pubkey', readFileSync(join(keys, 'a.pub')).toString('base64')],
    });

  it('refuses a package signed by another key and goes on', async () => {
    host = await start(`${base}/latest.json?foreign=1`);
    const page = await host.connect('/');
    const offer = (await page.invoke('plugin:updater|check', { timeout: scaled(5000) })) as {
      rid: number;
      currentVersion: string;
      version: string;
    };
    expect(offer.currentVersion).toBe('0.1.13');
    expect(offer.version).toBe('0.2.0');
    await expect(page.invoke('plugin:updater|download_and_install', { rid: offer.rid })).rejects.toThrow(/another key/);
    expect(await page.invoke('plugin:resources|close', { rid: offer.rid })).toBeNull();
    expect(await page.invoke('plugin:app|name', {})).toBe('Quillmar');
    await host.stop();
    host = undefined;
  });

  it('installs a verified package: the helper is named on the output and the program exits with 0', async () => {
    host = await start(`${base}/latest.json`);
    const page = await host.connect('/');
    const offer = (await page.invoke('plugin:updater|check', {})) as { rid: number };
    expect(await page.invoke('plugin:updater|download', { rid: offer.rid })).toBeNull();
    // The test host prints the install it would start as a line of its output, never runs it.
    const printed = host.nextOutput((l) => 'install' in l);
    void page.invoke('plugin:updater|install', { rid: offer.rid }).catch(() => undefined);
    const argv = (await printed).install as string[];
    expect(await host.exited).toBe(0);
    expect(argv[1]).toBe('--install-update');
    expect(readFileSync(argv[2]!, 'utf8')).toBe(DEB);
    rmSync(argv[2]!);
    expect(argv[3]).toBe('--');
    expect(argv.slice(4, 6)).toEqual([QUILLMAR_BINARY, '--serve']);
  });
});
