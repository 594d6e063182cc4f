// The typed wrappers against the real back end on a keyed notebook: the argument objects
// they build are accepted as sent, and each reply carries exactly the keys of its record type.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import * as commands from '../../client/commands';
import * as wrappers from '../../client/commandWrappers';
import { call } from '../../client/invoke';
import type * as R from '../../client/records';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

/** All keys of a record type, checked complete by the typecheck. */
const keysOf =
  <T>() =>
  <K extends readonly (keyof T)[]>(...keys: K & ([Exclude<keyof T, K[number]>] extends [never] ? unknown : 'missing keys')) =>
    [...keys].sort() as string[];

const FOLIO_KEYS = keysOf<R.FolioRow>()(
  'id',
  'notebook_id',
  'name',
  'parent_id',
  'emoji',
  'color',
  'pinned_note_ids',
  'encrypted_name_nonce',
  'encrypted_name_ciphertext',
  'encrypted_emoji_nonce',
  'encrypted_emoji_ciphertext',
  'sort_order',
  'created_at',
  'updated_at',
  'view_mode',
  'sort_mode',
  'trashed_at',
);
const META_KEYS = keysOf<R.NoteMeta>()(
  'id',
  'title',
  'tags',
  'theme',
  'is_pinned',
  'folio_id',
  'sort_order',
  'thumbnail_src',
  'created_at',
  'updated_at',
  'preview',
  'member_folio_ids',
  'line_spacing',
  'is_liked',
  'is_bookmarked',
  'label_ids',
  'facet_values',
  'noteinfo_backfilled',
  'thumbnail_resource_id',
  'thumbnail_mime',
  'encrypted_resources',
  'encrypted_resource_folders',
  'diary_pinned_at',
  'scheduled_at',
  'shard_num',
  'trashed_at',
  'thumbnail_explicit',
);
const CREATED_KEY_KEYS = keysOf<R.CreatedNotebookKey>()(
  'salt',
  'argon2_params',
  'password_wrapped_key',
  'recovery_wrapped_key',
  'verify_blob',
  'recovery_display_token',
);
const DIARY_SINCE_KEYS = keysOf<R.DiaryCalendarMetaSinceRow>()(
  'id',
  'created_at',
  'scheduled_at',
  'preview',
  'member_folio_ids',
  'label_ids',
  'diary_pinned_at',
  'thumbnail_src',
  'thumbnail_resource_id',
  'updated_at',
  'trashed_at',
);

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'typed client on a keyed notebook through quillmar --serve',
  () => {
    let host: ServeHandle;
    const dir = mkdtempSync(join(tmpdir(), 'quillmar-typed-'));
    const nb = join(dir, 'vault', 'nb1');
    beforeAll(async () => {
      for (const page of ['index.html', 'note-window.html']) writeFileSync(join(dir, page), '<!doctype html><div id="root"></div>');
      mkdirSync(nb, { recursive: true });
      writeFileSync(join(nb, '.notebookinfo'), '{}');
      host = await startServe({ uiDir: dir });
      setBridge(await host.connect('/'));
    });
    afterAll(async () => {
      setBridge(null);
      await host?.stop();
      rmSync(dir, { recursive: true, force: true });
    });

    it('creates the key, opens the database and reads back what the wrappers wrote', async () => {
      const key = await call('create_and_register_notebook_key', { notebookId: 'nb1', password: 'pass phrase' });
      expect(Object.keys(key).sort()).toEqual(CREATED_KEY_KEYS);
      expect(await wrappers.notesDbOpenForNotebook(nb, 'nb1', { allowCreate: true })).toBeNull();
      expect(wrappers.openCompatibility(nb)).toBeNull();

      const folio = {
        id: 'f1',
        notebook_id: 'nb1',
        name: 'A',
        parent_id: null,
        emoji: null,
        color: 'red',
        pinned_note_ids: null,
        encrypted_name_nonce: null,
        encrypted_name_ciphertext: null,
        encrypted_emoji_nonce: null,
        encrypted_emoji_ciphertext: null,
        sort_order: 0,
        created_at: '2026-01-01T00:00:00.000Z',
        updated_at: '2026-01-01T00:00:00.000Z',
      };
      await commands.notesDbUpsertFolio(nb, { row: folio });
      const changed = await wrappers.notesDbUpdateFolioValueColumns(nb, 'f1', [
        { column: 'color', valueText: 'blue' },
        { column: 'sort_order', valueInt: 3, isInt: true },
        { column: 'emoji', valueText: 'x', isInt: true },
      ]);
      expect(changed).toBe(1);
      const [stored] = await commands.notesDbLoadFolios(nb);
      expect(Object.keys(stored).sort()).toEqual(FOLIO_KEYS);
      // The chosen kind without a value clears the column.
      expect([stored.color, stored.sort_order, stored.emoji]).toEqual(['blue', 3, null]);

      const row: R.NoteRow = {
        id: 'n1',
        title: 'T',
        content: '<p>body</p>',
        tags: '[]',
        theme: '',
        is_pinned: false,
        folio_id: null,
        sort_order: null,
        thumbnail_src: null,
        created_at: 1_000,
        updated_at: 2_000,
      };
      const saved = await wrappers.notesDbSaveNoteIfBase(nb, row, { updated_at: null, content_sha256: null });
      expect(saved.status).toBe('inserted');
      const meta = await commands.notesDbLoadNoteMeta(nb, { noteId: 'n1' });
      expect(Object.keys(meta!).sort()).toEqual(META_KEYS);
      expect([meta!.created_at, meta!.updated_at, meta!.trashed_at]).toEqual([1_000, 2_000, null]);
      const since = await commands.notesDbLoadDiaryCalendarMetaSince(nb, { sinceTs: 0 });
      expect(since.map((r) => Object.keys(r).sort())).toEqual([DIARY_SINCE_KEYS]);
      expect(await wrappers.notesDbUpdateUpdatedAt(nb, 'n1', 3_000)).toBe(2_000);
    });
  },
);
