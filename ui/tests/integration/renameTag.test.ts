// Renaming a tag through the store against the real back end (`quillmar --serve`), with
// the bodies of the notes never loaded before: each rewritten body must reach its stored
// row, and the store must keep the rewritten body, not put the old one back.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { grantFsScope, notesDbLoadNoteContent } from '../../client/commands';
import { notesDbLoadAllMeta } from '../../client/commandWrappers';
import { installNotesDbSessions, registerNotesDbKeyProvider } from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { noteEntryFromMeta, type NoteEntry } from '../../state/noteEntry';
import { id8, seedNotebook } from '../noteSeed';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { notebookRecord } from '../storeRecords';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('renaming a tag through quillmar --serve', () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-rename-tag-'));
  let host: ServeHandle;
  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await grantFsScope({ path: dir });
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('writes the rewritten bodies of notes whose bodies were not loaded, and keeps them in the store', async () => {
    const nb = notebookRecord({ id: 'nb', path: join(dir, 'nb'), name: 'Book' });
    const bodies = ['<p>#foo。 #foobar <code>#foo</code></p>', '<p>plain</p>', '<p>and #foo</p>'];
    await seedNotebook(nb.path, bodies.length, { content: (i) => bodies[i]!, tags: (i) => (i === 1 ? [] : ['foo']) });
    const entries = (await notesDbLoadAllMeta(nb.path, { overrideKey: 'plain' })).map((m) =>
      noteEntryFromMeta(m, { id: nb.id, path: nb.path, isEncrypted: false }),
    );
    for (const e of entries) mkdirSync(e.path, { recursive: true });
    expect(entries.every((e) => e.content === '')).toBe(true);
    const store = createAppStore(
      {
        writeVaultPrefs: async () => undefined,
        writeSettings: async () => undefined,
        emitAll: async () => undefined,
        setWindowTheme: async () => undefined,
        localStorage: null,
      },
      null,
    );
    store.setState({ notebooks: [nb], notes: entries, selectedNotebookId: nb.id, isFullyLoaded: new Map([[nb.id, true]]) });

    await store.getState().renameTagAcrossAllNotes('foo', 'bar');

    expect(store.getState().error).toBeFalsy();
    const stored = await Promise.all(bodies.map((_, i) => notesDbLoadNoteContent(nb.path, { noteId: id8(i) }, { overrideKey: 'plain' })));
    expect(stored).toEqual(['<p>#bar。 #foobar <code>#foo</code></p>', '<p>plain</p>', '<p>and #bar</p>']);
    const meta = new Map((await notesDbLoadAllMeta(nb.path, { overrideKey: 'plain' })).map((m) => [m.id, m.tags]));
    expect([0, 1, 2].map((i) => meta.get(id8(i)))).toEqual(['["bar"]', '[]', '["bar"]']);
    const inMemory = new Map((store.getState().notes as NoteEntry[]).map((n) => [n.id, n]));
    expect(inMemory.get(id8(0))).toMatchObject({ content: stored[0], tags: ['bar'] });
    expect(inMemory.get(id8(2))).toMatchObject({ content: stored[2], tags: ['bar'] });
  });
});
