// Note folders and rows of a plain notebook against the real back end (`quillmar --serve`):
// new notes, the shard that fills up, the id check across shards, duplicates and the
// delete guard, checked on disk and in the notebook database.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbLoadNoteContent, notesDbLoadNoteMeta, notesDbUpsertNote, notesDbGetMetaValue } from '../../client/commands';
import { createNote, drawNoteId, duplicateNote, ensureNotePersistedForDelete, type NotebookRef } from '../../storage/noteBodies';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('note folders and rows through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;
  let notebook: NotebookRef;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-notes-'));
    const root = join(dir, 'vault', 'Plain');
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: 'nbPlain1' }));
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    notebook = { id: 'nbPlain1', path: root, isEncrypted: false };
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('creates the folder, .noteinfo and an empty row; the shard after a full one opens a new folder', async () => {
    const ids = ['firstAAA', 'secondBB', 'thirdCCC'];
    const made = [];
    for (const id of ids) made.push(await createNote(notebook, `T ${id}`, { now: () => 1_700_000_000_000, drawId: () => id, shardCap: 2 }));
    expect(made.map((n) => n.shardNum)).toEqual([1, 1, 2]);
    expect(await notesDbGetMetaValue(notebook.path, { key: 'active_shard_num' })).toBe('2');
    const third = join(notebook.path, 'shard_0002', 'thirdCCC');
    expect(made[2].path).toBe(third);
    for (const sub of ['._data', 'resources']) expect(existsSync(join(third, sub)), sub).toBe(true);
    expect(JSON.parse(readFileSync(join(third, '._data', '.noteinfo'), 'utf8'))).toEqual({
      id: 'thirdCCC',
      title: 'T thirdCCC',
      notebookId: 'nbPlain1',
      createdAt: 1_700_000_000_000,
      updatedAt: 1_700_000_000_000,
    });
    const meta = await notesDbLoadNoteMeta(notebook.path, { noteId: 'thirdCCC' });
    expect(meta).toMatchObject({
      title: 'T thirdCCC',
      tags: '[]',
      theme: 'default',
      is_pinned: false,
      shard_num: 2,
      created_at: 1_700_000_000_000,
    });
    expect(await notesDbLoadNoteContent(notebook.path, { noteId: 'thirdCCC' })).toBe('');
  });

  it('never draws an id whose row lives in another shard, and gives up after five tries', async () => {
    // A row of shard 2 whose folder is not in shard 1: an id free in shard 1 alone would overwrite it.
    const draws = ['thirdCCC', 'firstAAA', 'freshDDD'];
    expect(await drawNoteId(notebook.path, 1, () => draws.shift()!)).toBe('freshDDD');
    await expect(drawNoteId(notebook.path, 2, () => 'secondBB')).rejects.toThrow('note_id_exhausted');
  });

  it('duplicates the files and row under a new id and title', async () => {
    const source = join(notebook.path, 'shard_0001', 'firstAAA');
    mkdirSync(join(source, 'resources', 'images'), { recursive: true });
    writeFileSync(join(source, 'resources', 'images', 'a.png'), 'png');
    const body = '<p>body <img src="resources/images/a.png"></p>';
    const row = await notesDbLoadNoteMeta(notebook.path, { noteId: 'firstAAA' });
    await notesDbUpsertNote(notebook.path, { row: { ...row!, content: body, tags: '["x"]' } });
    const copy = await duplicateNote(
      notebook,
      { id: 'firstAAA', path: source },
      { now: () => 1_800_000_000_000, drawId: () => 'copyEEEE', shardCap: 10 },
    );
    expect(copy.title).toBe('T firstAAAのコピー');
    expect(readFileSync(join(copy.path, 'resources', 'images', 'a.png'), 'utf8')).toBe('png');
    expect(JSON.parse(readFileSync(join(copy.path, '._data', '.noteinfo'), 'utf8'))).toMatchObject({
      id: 'copyEEEE',
      title: 'T firstAAAのコピー',
      createdAt: 1_800_000_000_000,
    });
    expect(await notesDbLoadNoteContent(notebook.path, { noteId: 'copyEEEE' })).toBe(body);
    expect(await notesDbLoadNoteMeta(notebook.path, { noteId: 'copyEEEE' })).toMatchObject({
      tags: '["x"]',
      thumbnail_src: null,
      created_at: 1_800_000_000_000,
    });
  });

  it('deletes only a note whose body is saved', async () => {
    const cases: {
      name: string;
      body: string | null;
      saved: string;
      inFlight: boolean;
      settles: boolean;
      saveWorks: boolean;
      which: 'current' | 'byId';
      want: boolean;
    }[] = [
      { name: 'never loaded', body: null, saved: '', inFlight: false, settles: true, saveWorks: true, which: 'current', want: true },
      {
        name: 'already saved',
        body: '<p>a</p>',
        saved: '<p>a</p>',
        inFlight: false,
        settles: true,
        saveWorks: true,
        which: 'current',
        want: true,
      },
      {
        name: 'saved now',
        body: '<p>b</p>',
        saved: '<p>a</p>',
        inFlight: false,
        settles: true,
        saveWorks: true,
        which: 'current',
        want: true,
      },
      {
        name: 'save fails',
        body: '<p>b</p>',
        saved: '<p>a</p>',
        inFlight: false,
        settles: true,
        saveWorks: false,
        which: 'current',
        want: false,
      },
      {
        name: 'running save never settles',
        body: '<p>b</p>',
        saved: '<p>a</p>',
        inFlight: true,
        settles: false,
        saveWorks: true,
        which: 'current',
        want: false,
      },
      {
        name: 'by id saves after a stuck save',
        body: '<p>b</p>',
        saved: '<p>a</p>',
        inFlight: true,
        settles: false,
        saveWorks: true,
        which: 'byId',
        want: true,
      },
    ];
    for (const c of cases) {
      let saved = c.saved;
      const answer = await ensureNotePersistedForDelete(
        {
          body: () => c.body,
          saved: () => ({ body: saved, inFlight: c.inFlight && saved === c.saved }),
          settle: async () => c.settles,
          save: async () => {
            if (!c.saveWorks) throw new Error('disk full');
            saved = c.body ?? '';
          },
        },
        c.which,
      );
      expect(answer, c.name).toBe(c.want);
    }
  });
});
