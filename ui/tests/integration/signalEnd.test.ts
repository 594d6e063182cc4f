// A termination signal ends `quillmar --serve` as the main window's close does: the main
// page hears the close request and saves what it holds, then every notebook database is
// checkpointed and closed, so that a copy of notes.db alone (what a sync client or a
// backup may take) holds every write.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary, startServe } from '../serveHost';
import { noteRow, notesInCopy } from '../notesDbCopy';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('a termination signal under quillmar --serve', () => {
  const roots: string[] = [];
  afterAll(() => {
    for (const r of roots) rmSync(r, { recursive: true, force: true });
  });
  /** A served program, a new plain notebook, and the main page's connection with one note written there. */
  async function served() {
    const host = await startServe({ barePages: ['index.html'] });
    const root = mkdtempSync(join(tmpdir(), 'quillmar-signal-'));
    roots.push(root);
    const nb = join(root, 'nb');
    mkdirSync(nb);
    writeFileSync(join(nb, '.notebookinfo'), '{}');
    const main = await host.connect('/');
    await main.invoke('notes_db_open', { notebookPath: nb, allowCreate: true });
    await main.invoke('notes_db_upsert_note', { notebookPath: nb, row: noteRow('written') });
    return { host, nb, main };
  }

  it.each(['SIGTERM', 'SIGINT'] as const)(
    '%s lets the main page save, then merges every log into notes.db',
    async (signal) => {
      const { host, nb, main } = await served();
      // The page's close: it saves what it holds, then destroys its window.
      await main.invoke('plugin:event|listen', { event: 'window:close-requested' });
      let heard = false;
      await main.listen('window:close-requested', () => {
        heard = true;
        void main
          .invoke('notes_db_upsert_note', { notebookPath: nb, row: noteRow('saved-at-close') })
          .then(() => main.invoke('plugin:window|destroy', {}))
          .catch(() => undefined);
      });
      process.kill(host.pid, signal);
      expect(await host.exited).toBe(0);
      expect(heard).toBe(true);
      expect(host.stderr()).not.toContain('did not close in time');
      expect(await notesInCopy(join(nb, 'notes.db'), ['written', 'saved-at-close'])).toEqual({ written: true, 'saved-at-close': true });
      await host.stop();
    },
    scaled(60_000),
  );

  it(
    'ends without waiting out its budget when the page that heard the close request goes away',
    async () => {
      const { host, nb, main } = await served();
      await main.invoke('plugin:event|listen', { event: 'window:close-requested' });
      // A browser tab closed just as the signal came: the request reaches it, no answer follows.
      await main.listen('window:close-requested', () => main.close());
      process.kill(host.pid, 'SIGTERM');
      expect(await host.exited).toBe(0);
      expect(host.stderr()).toContain("the main window's page went away before it closed");
      expect(host.stderr()).not.toContain('did not close in time');
      expect(await notesInCopy(join(nb, 'notes.db'), ['written'])).toEqual({ written: true });
      await host.stop();
    },
    scaled(60_000),
  );

  it(
    'ends at a second signal while the page still holds the close, and says that was why',
    async () => {
      const { host, nb, main } = await served();
      await main.invoke('plugin:event|listen', { event: 'window:close-requested' });
      let heard: () => void = () => undefined;
      const asked = new Promise<void>((r) => (heard = r));
      // The page takes the request and never answers it.
      await main.listen('window:close-requested', () => heard());
      process.kill(host.pid, 'SIGTERM');
      await asked;
      process.kill(host.pid, 'SIGTERM');
      expect(await host.exited).toBe(0);
      expect(host.stderr()).toContain('a second signal: ending without waiting for the main window');
      expect(host.stderr()).not.toContain('did not close in time');
      expect(await notesInCopy(join(nb, 'notes.db'), ['written'])).toEqual({ written: true });
      await host.stop();
    },
    scaled(60_000),
  );

  it(
    'ends at once when no page of the main window is connected, the log merged all the same',
    async () => {
      const { host, nb, main } = await served();
      main.close();
      process.kill(host.pid, 'SIGTERM');
      expect(await host.exited).toBe(0);
      expect(await notesInCopy(join(nb, 'notes.db'), ['written'])).toEqual({ written: true });
      await host.stop();
    },
    scaled(60_000),
  );
});
