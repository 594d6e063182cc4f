// The settings screen's storage tools against the real back end (`quillmar --serve`): the
// shard layout move over a folder of older layouts, and a scan of a plain notebook whose
// note folder lies at its root, restored afterwards as a note.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call, guardedDbCall } from '../../client/invoke';
import { migrateToShardLayout } from '../../client/noteMigrations';
import * as S from '../../client/sessions';
import { getTranslator, loadLanguage } from '../../frame/i18n/translator';
import { createNote } from '../../storage/noteBodies';
import { plainNoteFileText } from '../../storage/noteCopy';
import { PLAIN_NOTE_FILE } from '../../organise/trashMoveNote';
import { restoreFolders, runStorageScan, type ToolNotebook } from '../../features/settings/storageTools';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('storage tools through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    dir = mkdtempSync(join(tmpdir(), 'quillmar-storage-'));
    await call('grant_fs_scope', { path: dir });
    // The data folder normally lies below the home folder, which the program grants itself.
    await call('grant_fs_scope', { path: host.dataDir });
    await loadLanguage('en');
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
  }, 60_000);
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('moves note folders of older layouts into the first shard, keeping an existing target and a bucket that is not empty', async () => {
    const nb = join(dir, 'layout');
    const put = (rel: string, text: string) => {
      mkdirSync(join(nb, rel, '..'), { recursive: true });
      writeFileSync(join(nb, rel), text);
    };
    put('flat0001/._data/note.note', 'flat');
    put('keep0001/._data/note.note', 'old copy');
    put('shard_0001/keep0001/._data/note.note', 'kept');
    put('ab12/ab12efgh/._data/note.note', 'in bucket');
    put('ab12/stray.txt', 'not a note');
    put('cd34/cd34ijkl/._data/note.note', 'in bucket');
    mkdirSync(join(nb, 'resources'));

    await migrateToShardLayout(nb);

    const shard = join(nb, 'shard_0001');
    expect(readdirSync(shard).sort()).toEqual(['ab12efgh', 'cd34ijkl', 'flat0001', 'keep0001']);
    expect(readFileSync(join(shard, 'keep0001/._data/note.note'), 'utf8')).toBe('kept');
    // What could not move stays where it was, and so does the bucket it is in.
    expect(readFileSync(join(nb, 'keep0001/._data/note.note'), 'utf8')).toBe('old copy');
    expect(readdirSync(join(nb, 'ab12'))).toEqual(['stray.txt']);
    expect(existsSync(join(nb, 'cd34'))).toBe(false);
    expect(existsSync(join(nb, 'flat0001'))).toBe(false);
    expect(existsSync(join(nb, 'resources'))).toBe(true);
  });

  it('a scan of a plain notebook removes its declined tags, shards its root note folder, reports it as an orphan and restores it', async () => {
    const t = getTranslator('en');
    const path = join(dir, 'vault', 'Plain');
    mkdirSync(path, { recursive: true });
    writeFileSync(join(path, '.notebookinfo'), JSON.stringify({ id: 'nbPlain' }));
    await S.notesDbOpen(path, { allowCreate: true });
    const nb: ToolNotebook = { id: 'nbPlain', path, name: 'Plain', encrypted: false, ext: '.dat' };
    // A note whose row is gone and whose folder lies at the notebook's root, as older releases kept it.
    const made = await createNote({ id: nb.id, path, isEncrypted: false }, 'Lost note');
    writeFileSync(join(made.path, '._data', PLAIN_NOTE_FILE), plainNoteFileText({ id: made.id, title: 'Lost note', created: new Date(1_700_000_000_000).toISOString(), updated: new Date(1_700_000_000_000).toISOString(), tags: [], theme: 'default', isPinned: false }, '<p>found again</p>'));
    await guardedDbCall('notes_db_delete_note', path, { noteId: made.id });
    const root = join(path, made.id);
    renameSync(made.path, root);
    rmSync(join(path, '.shard_v2'), { force: true });
    const declined = join(host.dataDir, 'decline_tags', 'Plain');
    mkdirSync(declined, { recursive: true });
    writeFileSync(join(declined, 'tags.json'), '[]');

    const progress: string[] = [];
    const scan = await runStorageScan(nb, { t, progress: (s) => progress.push(s), applyLists: () => undefined });

    expect(existsSync(declined)).toBe(false);
    expect(existsSync(root)).toBe(false);
    expect(existsSync(join(path, 'shard_0001', made.id, '._data', PLAIN_NOTE_FILE))).toBe(true);
    expect(statSync(join(path, '.shard_v2')).size).toBe(0);
    expect(scan.collisions).toBeNull();
    expect(scan.result.scanIncomplete).toBe(false);
    expect(scan.result.orphanNoteFolders.map((f) => f.name)).toEqual([made.id]);
    expect(progress.at(-1)).toBe(t('settings.scanning'));

    const restored = await restoreFolders(nb, scan.result);
    expect(restored).toMatchObject({ restoredCount: 1, failedCount: 0 });
    const content = await guardedDbCall('notes_db_load_note_content', path, { noteId: made.id });
    expect(content).toBe('<p>found again</p>');
    const again = await runStorageScan(nb, { t, progress: () => undefined, applyLists: () => undefined });
    expect(again.result.orphanNoteFolders).toEqual([]);
  });
});
