// Renaming a tag through the store against the real back end (`quillmar --serve`), with
// the bodies of the notes never loaded before: each rewritten body must reach its stored
// row, and the store must keep the rewritten body, not put the old one back. The rewritten
// rows of a notebook go to the back end in one batch; a row another writer changed after
// the rename read it is refused there and the other writer's body stays.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import {
  grantFsScope,
  notesDbBulkInsert,
  notesDbLoadNoteContent,
  notesDbLoadNoteContentRev,
  notesDbUpsertNote,
} from '../../client/commands';
import { notesDbLoadAllMeta } from '../../client/commandWrappers';
import { installNotesDbSessions, registerNotesDbKeyProvider } from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { noteEntryFromMeta, type NoteEntry } from '../../state/noteEntry';
import { buildNoteRow } from '../../storage/saveStorage';
import { id8, seedNotebook } from '../noteSeed';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { openKeyedNotebook } from '../encryptedFixture';
import { notebookRecord, noteRecord } from '../storeRecords';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('renaming a tag through quillmar --serve', () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-rename-tag-'));
  let host: ServeHandle;
  let real: HostBridge;
  // The calls of the rename, by command, and a step run just before a call goes out.
  const calls = new Map<string, number>();
  let before: ((cmd: string) => Promise<void>) | null = null;
  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    real = await host.connect('/');
    setBridge({
      invoke: async (cmd, args) => {
        calls.set(cmd, (calls.get(cmd) ?? 0) + 1);
        await before?.(cmd);
        return real.invoke(cmd, args);
      },
      listen: (event, handler) => real.listen(event, handler),
      emit: (event, payload, target) => real.emit(event, payload, target),
    });
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await grantFsScope({ path: dir });
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  async function notebookWith(name: string, bodies: string[], tags: (i: number) => string[]) {
    const nb = notebookRecord({ id: name, path: join(dir, name), name: 'Book' });
    await seedNotebook(nb.path, bodies.length, { content: (i) => bodies[i]!, tags });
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
    return { nb, store };
  }

  it('writes the rewritten bodies of notes whose bodies were not loaded, and keeps them in the store', async () => {
    const bodies = ['<p>#foo。 #foobar <code>#foo</code></p>', '<p>plain</p>', '<p>and #foo</p>'];
    const { nb, store } = await notebookWith('nb', bodies, (i) => (i === 1 ? [] : ['foo']));

    calls.clear();
    await store.getState().renameTagAcrossAllNotes('foo', 'bar');
    expect([calls.get('notes_db_save_notes_if_base'), calls.get('notes_db_save_note_if_base')]).toEqual([1, undefined]);

    expect(store.getState().error).toBeFalsy();
    const stored = await Promise.all(bodies.map((_, i) => notesDbLoadNoteContent(nb.path, { noteId: id8(i) }, { overrideKey: 'plain' })));
    expect(stored).toEqual(['<p>#bar。 #foobar <code>#foo</code></p>', '<p>plain</p>', '<p>and #bar</p>']);
    const meta = new Map((await notesDbLoadAllMeta(nb.path, { overrideKey: 'plain' })).map((m) => [m.id, m.tags]));
    expect([0, 1, 2].map((i) => meta.get(id8(i)))).toEqual(['["bar"]', '[]', '["bar"]']);
    const inMemory = new Map((store.getState().notes as NoteEntry[]).map((n) => [n.id, n]));
    expect(inMemory.get(id8(0))).toMatchObject({ content: stored[0], tags: ['bar'] });
    expect(inMemory.get(id8(2))).toMatchObject({ content: stored[2], tags: ['bar'] });
  });

  it('leaves the body another writer stored after the rename read it, and renames the rest', async () => {
    const bodies = ['<p>one #foo</p>', '<p>two #foo</p>', '<p>three #foo</p>'];
    const { nb, store } = await notebookWith('raced', bodies, () => ['foo']);
    const plain = { overrideKey: 'plain' };
    // Another writer stores a new body of the second note just before the batch goes out.
    before = async (cmd) => {
      if (cmd !== 'notes_db_save_notes_if_base') return;
      before = null;
      const row = (await notesDbLoadAllMeta(nb.path, plain)).find((m) => m.id === id8(1))!;
      const stored = (await notesDbLoadNoteContentRev(nb.path, { noteId: id8(1) }, plain))!;
      const body = { id: row.id, notebookId: nb.id, title: row.title, content: '<p>elsewhere #foo</p>', tags: ['foo'], path: nb.path };
      await notesDbUpsertNote(
        nb.path,
        { row: { ...buildNoteRow(body, false, stored.updated_at + 1000), created_at: row.created_at } },
        plain,
      );
    };

    await store.getState().renameTagAcrossAllNotes('foo', 'bar');

    expect(before).toBeNull();
    expect(store.getState().error).toBeFalsy();
    const stored = await Promise.all(bodies.map((_, i) => notesDbLoadNoteContent(nb.path, { noteId: id8(i) }, plain)));
    expect(stored).toEqual(['<p>one #bar</p>', '<p>elsewhere #foo</p>', '<p>three #bar</p>']);
    const inMemory = new Map((store.getState().notes as NoteEntry[]).map((n) => [n.id, n.content]));
    expect([0, 1, 2].map((i) => inMemory.get(id8(i)))).toEqual(stored);
  });

  it('renames in an encrypted notebook under its key, its rows in one batch', async () => {
    const id = 'sealed';
    const path = join(dir, id);
    mkdirSync(path, { recursive: true });
    await openKeyedNotebook(path, id, '.dat');
    const key = { overrideNotebookId: id };
    const bodies = ['<p>secret #foo</p>', '<p>also #foo here</p>'];
    const rows = bodies.map((content, i) =>
      buildNoteRow(noteRecord({ id: id8(i), notebookId: id, title: `S${i}`, content, tags: ['foo'], path }), true, 5_000 + i),
    );
    await notesDbBulkInsert(path, { rows }, key);
    const entries = (await notesDbLoadAllMeta(path, key)).map((m) => noteEntryFromMeta(m, { id, path, isEncrypted: true }));
    for (const e of entries) mkdirSync(e.path, { recursive: true });
    const nb = notebookRecord({ id, path, name: 'Sealed', isLocked: true, encryption: { file_extension: '.dat' } });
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
    store.setState({
      notebooks: [nb],
      notes: entries,
      selectedNotebookId: id,
      unlockedKeys: { [id]: true },
      isFullyLoaded: new Map([[id, true]]),
    });

    calls.clear();
    await store.getState().renameTagAcrossAllNotes('foo', 'bar');

    expect(store.getState().error).toBeFalsy();
    expect([calls.get('notes_db_save_notes_if_base'), calls.get('notes_db_save_note_if_base')]).toEqual([1, undefined]);
    const stored = await Promise.all(bodies.map((_, i) => notesDbLoadNoteContent(path, { noteId: id8(i) }, key)));
    expect(stored).toEqual(['<p>secret #bar</p>', '<p>also #bar here</p>']);
    const meta = (await notesDbLoadAllMeta(path, key)).map((m) => m.tags);
    expect(meta).toEqual(['["bar"]', '["bar"]']);
  });
});
