// The settings screen's storage tools against the real back end (`quillmar --serve`): the
// shard layout move over a folder of older layouts, and a scan of a plain notebook whose
// note folder lies at its root, restored afterwards as a note.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call, guardedDbCall } from '../../client/invoke';
import { migrateToShardLayout } from '../../vault/noteMigrations';
import * as S from '../../client/sessions';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import { createNote } from '../../storage/noteBodies';
import { serializeNoteFile } from '../../client/noteBody';
import { PLAIN_NOTE_FILE } from '../../organise/trashMoveNote';
import {
  renameAllCollisions,
  repairResourceUrls,
  restoreFolders,
  runStorageScan,
  sweepMissingResources,
  type ToolNotebook,
} from '../../features/settings/storageTools';
import { addEncryptedResourceData } from '../../storage/resources';
import { readEncryptedNoteResources, saveEncryptedNoteResources, updateEncryptedResourcesMirror } from '../../storage/resourceList';
import { candidateResourcePaths } from '../../storage/resourcePaths';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';
import { madeNoteRow } from '../noteSeed';

const SECRET = 'nbSecret';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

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
    S.registerNotesDbKeyProvider((path) =>
      path.endsWith('/Secret') ? { kind: 'unlocked-notebook', notebookId: SECRET } : { kind: 'plain' },
    );
  }, scaled(60_000));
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
    writeFileSync(
      join(made.path, '._data', PLAIN_NOTE_FILE),
      serializeNoteFile(
        {
          id: made.id,
          title: 'Lost note',
          created: new Date(1_700_000_000_000).toISOString(),
          updated: new Date(1_700_000_000_000).toISOString(),
          tags: [],
          theme: 'default',
          isPinned: false,
        },
        '<p>found again</p>',
      ),
    );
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

  it('an encrypted notebook: the scan adds the recovery copy to .noteinfo, reports an exact name repeat and a missing file; rename, sweep and repair fix them', async () => {
    const t = getTranslator('en');
    const path = join(dir, 'vault', 'Secret');
    mkdirSync(path, { recursive: true });
    const key = await call('create_and_register_notebook_key', { notebookId: SECRET, password: 'pw' });
    writeFileSync(
      join(path, '.notebookinfo'),
      JSON.stringify({ id: SECRET, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: '.dat' } }),
    );
    await S.notesDbOpenForNotebook(path, SECRET, undefined, { allowCreate: true });
    const nb: ToolNotebook = { id: SECRET, path, name: 'Secret', encrypted: true, ext: '.dat' };
    const id = 'enc00001';
    const folder = join(path, 'shard_0001', id);
    mkdirSync(join(folder, '._data'), { recursive: true });
    const note = { id, folderPath: folder, encryptedResources: [], encryptedResourceFolders: [] };
    const a = (await addEncryptedResourceData(note, 'a.png', PNG, 'image/png', '.dat', null, SECRET)).resource;
    const b = (await addEncryptedResourceData(note, 'a.png', PNG, 'image/png', '.dat', null, SECRET)).resource;
    const gone = (await addEncryptedResourceData(note, 'gone.txt', Buffer.from('g'), 'text/plain', '.dat', null, SECRET)).resource;
    rmSync(candidateResourcePaths(folder, gone, [], '.dat')[0]!);
    const shown = `<p><img src="/vault/resource?res=${a.id}.dat&amp;k=${SECRET}&amp;n=shard_0001%2F${id}"></p>`;
    const now = Date.now();
    await guardedDbCall('notes_db_upsert_note', path, {
      row: madeNoteRow({ id, shardNum: 1 }, { created_at: now - 5000, updated_at: now - 1000 }, 'Trip', shown),
    });
    const saved = await saveEncryptedNoteResources(folder, [a, b, gone], [], '.dat', SECRET);
    await updateEncryptedResourcesMirror(path, id, folder, saved);
    const seal = async (value: unknown) =>
      JSON.stringify(await call('encrypt_note_data', { plaintext: JSON.stringify(value), notebookId: SECRET }));
    const noteinfo = join(folder, '._data', '.noteinfo');
    writeFileSync(noteinfo, await seal({ id, title: 'Trip', notebookId: SECRET, createdAt: now - 5000, updatedAt: now - 1000 }));
    writeFileSync(
      join(folder, '._data', 'note.dat'),
      await seal({ id, title: 'Trip', content: shown, tags: [], isPinned: false, theme: 'default' }),
    );
    const lists = new Map<string, unknown>();

    const progress: string[] = [];
    const scan = await runStorageScan(nb, { t, progress: (p) => progress.push(p), applyLists: (noteId, l) => lists.set(noteId, l) });

    const info = JSON.parse(readFileSync(noteinfo, 'utf8')) as {
      recovery_key_backup?: { notebook_id: string; recovery_wrapped_key: unknown };
      nonce?: string;
    };
    expect(info.recovery_key_backup).toEqual({ v: 1, notebook_id: SECRET, recovery_wrapped_key: key.recovery_wrapped_key });
    expect(typeof info.nonce).toBe('string');
    expect(progress).toContain(t('settings.scanBackfillRecoveryProgress'));
    expect(scan.collisions?.strictCollisions.map((c) => [c.resourceId, c.keepResourceId, c.name])).toEqual([[b.id, a.id, 'a.png']]);
    expect(scan.result.scanIncomplete).toBe(false);
    expect(scan.result.missingFiles.map((m) => [m.resourceId, m.originalFileName])).toEqual([[gone.id, 'gone.txt']]);
    expect(scan.result.orphanFiles).toEqual([]);

    const renamed = await renameAllCollisions(nb, scan.collisions!, (noteId, l) => lists.set(noteId, l));
    expect(renamed).toMatchObject({
      renamed: 1,
      failed: 0,
      details: [{ noteTitle: 'Trip', folder: '/', oldName: 'a.png', newName: 'a_1.png' }],
    });

    const swept = await sweepMissingResources(nb, [...scan.result.missingFiles, { noteId: null, resourceId: null }], {
      unlocked: () => true,
      applyLists: (noteId, l) => lists.set(noteId, l),
    });
    expect(swept).toMatchObject({ removed: 1, skippedPresent: 0, skippedNoOwner: 1, failed: 0 });
    expect((await readEncryptedNoteResources(folder, '.dat', SECRET)).resources.map((r) => r.name)).toEqual(['a.png', 'a_1.png']);
    // Swept again, the reference is gone: nothing is removed twice.
    expect(await sweepMissingResources(nb, scan.result.missingFiles, { unlocked: () => true, applyLists: () => undefined })).toMatchObject({
      removed: 0,
      skippedPresent: 1,
    });

    const bodies = new Map<string, string>();
    expect(await repairResourceUrls(nb, { unlocked: () => false, applyBody: () => undefined })).toMatchObject({ ok: false, locked: true });
    const repaired = await repairResourceUrls(nb, { unlocked: () => true, applyBody: (noteId, body) => bodies.set(noteId, body) });
    expect(repaired).toMatchObject({ ok: true, scannedNotes: 1, repairedNotes: 1, unmatchedRefs: 0, skippedNotes: 0 });
    expect(await guardedDbCall('notes_db_load_note_content', path, { noteId: id })).toBe('<p><img src="resources/a.png"></p>');
    expect(bodies.get(id)).toBe('<p><img src="resources/a.png"></p>');
    const row = await guardedDbCall('notes_db_load_note_meta', path, { noteId: id });
    expect([row?.created_at, row?.updated_at]).toEqual([now - 5000, now - 1000]);
    const file = JSON.parse(readFileSync(join(folder, '._data', 'note.dat'), 'utf8')) as { nonce: string; ciphertext: string };
    const fields = JSON.parse(await call('decrypt_note_data', { blob: file, notebookId: SECRET })) as Record<string, unknown>;
    expect(fields).toMatchObject({ id, title: 'Trip', content: '<p><img src="resources/a.png"></p>', theme: 'default' });
    expect(lists.has(id)).toBe(true);
  });
});
