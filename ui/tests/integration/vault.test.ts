// The vault's files against the real back end through `quillmar --serve`: the order file,
// notebook discovery, creating and deleting notebooks, settings-file writes, the folder
// migrations and the first database build, each checked on disk.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call, guardedDbCall } from '../../client/invoke';
import type { DbCommandName } from '../../client/commandTypes';
import * as S from '../../client/sessions';
import {
  firstBuildPrecheck,
  migrateMisplacedHistoryAndCache,
  migrateNoteToTwoLayer,
  migrateNotebookToSqlite,
  placeHistoryFile,
  selfHealExcludedNotesPlain,
} from '../../vault/noteMigrations';
import {
  batchLoadNoteCache,
  backfillThumbnails,
  makePlainThumbnailAfterSave,
  newLoadGeneration,
  plainThumbCacheRelPath,
  regeneratePlainThumbnail,
} from '../../client/thumbnails';
import { ensureManifestExists, loadManifest, rebuildManifest, updateManifestOrder } from '../../vault/manifest';
import { atomicWriteText } from '../../vault/atomicText';
import { isSpecialFolder } from '../../vault/vaultFolder';
import { createNotebook, deleteNotebook, generateUniqueNotebookFolderId, loadNotebooks } from '../../vault/registry';
import { editNotebookInfoFile, mutateNotebookInfoLocked, updateNotebookInfoLocked, writeNotebookInfoFile } from '../../vault/notebookInfo';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { RED_PNG } from '../encryptedFixture';
import { readNoteFolderRow } from '../../client/dbRepair';
import { UNRECOVERABLE_MARKER } from '../../client/noteBody';

// Database looks of the test go through the session layer, which opens what its idle timer closed.
const db = <C extends DbCommandName>(cmd: C, path: string, args: Record<string, unknown> = {}) =>
  guardedDbCall(cmd, path, args as never, { overrideKey: 'plain' });
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('vault files through quillmar --serve', () => {
  let host: ServeHandle;
  const root = mkdtempSync(join(tmpdir(), 'quillmar-vaultfiles-'));
  let n = 0;
  const freshVault = () => {
    const v = join(root, `v${++n}`);
    mkdirSync(v);
    return v;
  };
  const notebookDir = (vault: string, id: string, info: Record<string, unknown> = { id, name: id }) => {
    mkdirSync(join(vault, id), { recursive: true });
    writeFileSync(join(vault, id, '.notebookinfo'), JSON.stringify(info));
    return join(vault, id);
  };

  beforeAll(async () => {
    mkdirSync(join(root, 'home', 'Documents'), { recursive: true });
    host = await startServe({ barePages: ['index.html'], env: { HOME: join(root, 'home') } });
    setBridge(await host.connect('/'));
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await call('grant_fs_scope', { path: root });
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it('knows the home and documents folders, compared exactly', async () => {
    const home = join(root, 'home');
    for (const [path, special] of [
      [home, true],
      [`${home}/`, true],
      [join(home, 'Documents'), true],
      [join(home, 'Documents', 'Quillmar'), false],
      [`${home}x`, false],
      [home.toUpperCase(), false],
    ] as const) {
      expect(await isSpecialFolder(path), path).toBe(special);
    }
  });

  it('loads a vault without an order file: the file is made and every notebook appended; dot folders are never notebooks', async () => {
    const v = freshVault();
    notebookDir(v, 'AAAA1111');
    notebookDir(v, '.sync');
    mkdirSync(join(v, 'plainfolder'));
    await ensureManifestExists(v);
    expect(readJson(join(v, 'manifest.json'))).toMatchObject({ version: '2', order: [] });
    const loaded = await loadNotebooks(v);
    expect(loaded.notebooks.map((x) => x.id)).toEqual(['AAAA1111']);
    expect(readJson(join(v, 'manifest.json')).order).toEqual(['AAAA1111']);
    expect(readFileSync(join(v, 'manifest.json'), 'utf8')).toContain('\n  "version": "2"');
  });

  it('never rewrites an order file of a newer version, and refuses changes to it', async () => {
    const v = freshVault();
    notebookDir(v, 'BBBB2222');
    notebookDir(v, 'CCCC3333');
    const text = JSON.stringify({ version: '3', order: ['CCCC3333'], extra: 1 });
    writeFileSync(join(v, 'manifest.json'), text);
    const loaded = await loadNotebooks(v);
    expect(loaded.notebooks.map((x) => x.id)).toEqual(['CCCC3333', 'BBBB2222']);
    expect(loaded.manifest).toMatchObject({ state: 'unreadable', reason: 'unsupported_version', rebuildable: false });
    await expect(updateManifestOrder(v, (o) => [...o].reverse())).rejects.toMatchObject({
      name: 'ManifestReadError',
      reason: 'unsupported_version',
    });
    expect(await rebuildManifest(v, ['BBBB2222'])).toBe('not_rebuildable');
    expect(readFileSync(join(v, 'manifest.json'), 'utf8')).toBe(text);
  });

  it('rebuilds a damaged order file behind a byte-identical copy, keeping unknown fields', async () => {
    for (const [text, expected] of [
      ['[]', { version: '2', order: ['DDDD4444'], storageBackend: { type: 'local' } }],
      [
        JSON.stringify({ version: '1', order: ['gone', 'DDDD4444', 'gone'], keep: true }),
        { version: '2', order: ['gone', 'DDDD4444'], keep: true },
      ],
    ] as const) {
      const v = freshVault();
      notebookDir(v, 'DDDD4444');
      writeFileSync(join(v, 'manifest.json'), text);
      expect((await loadManifest(v)).rebuildable).toBe(true);
      expect(await rebuildManifest(v, ['DDDD4444'])).toBe('rebuilt');
      const copies = readdirSync(v).filter((f) => /^manifest\.json\.corrupt-\d+$/.test(f));
      expect(copies).toHaveLength(1);
      expect(readFileSync(join(v, copies[0]!), 'utf8')).toBe(text);
      expect(readJson(join(v, 'manifest.json'))).toMatchObject(expected);
      expect(await rebuildManifest(v, ['DDDD4444'])).toBe('not_needed');
    }
  });

  it('creates a notebook with its settings file and order entry, and deletes it into the trash', async () => {
    const v = freshVault();
    await ensureManifestExists(v);
    const nb = await createNotebook(v, { name: 'Work' });
    expect(nb.id).toMatch(/^[A-Za-z0-9_-]{8}$/);
    const info = readJson(join(v, nb.id, '.notebookinfo'));
    expect(info).toMatchObject({
      id: nb.id,
      name: 'Work',
      emoji: '📓',
      coverColor: '#4a9eff',
      theme: 'default',
      pinnedNoteIds: [],
      facetDefinitions: [],
    });
    expect(info.persistentId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(readJson(join(v, 'manifest.json'))).toMatchObject({ order: [nb.id], storageBackend: { type: 'local' } });

    // A sibling vault whose name begins with this one's, and a folder deeper down, are refused.
    for (const path of [`${v}2/${nb.id}`, join(v, nb.id, 'shard_0001'), join(v, '.trash')]) {
      await expect(deleteNotebook(v, { ...nb, path })).rejects.toThrow(`安全ガード: Vault外のパスを削除しようとしました: ${path}`);
    }
    expect(existsSync(join(v, nb.id))).toBe(true);

    const dest = await deleteNotebook(v, nb);
    expect(dest).toMatch(new RegExp(`/\\.trash/nb_${nb.id}_\\d+$`));
    expect(existsSync(join(v, nb.id))).toBe(false);
    expect(readJson(join(dest, '.notebookinfo')).name).toBe('Work');
    expect(readJson(join(v, 'manifest.json')).order).toEqual([]);
  });

  it('creates a settings file only where none exists, and gives up after five taken ids', async () => {
    const v = freshVault();
    notebookDir(v, 'KKKK0000', { id: 'KKKK0000', name: 'Mine' });
    await expect(writeNotebookInfoFile(v, 'KKKK0000', { id: 'KKKK0000', name: 'Other' })).rejects.toThrow('already_exists');
    expect(readJson(join(v, 'KKKK0000', '.notebookinfo')).name).toBe('Mine');

    mkdirSync(join(v, '.trash', 'nb_trash001_5'), { recursive: true });
    const tries: string[] = [];
    const next = (ids: string[]) => () => {
      const id = ids[tries.length % ids.length]!;
      tries.push(id);
      return id;
    };
    expect(await generateUniqueNotebookFolderId(v, next(['KKKK0000', 'trash001', 'fresh001']))).toBe('fresh001');
    tries.length = 0;
    await expect(generateUniqueNotebookFolderId(v, next(['KKKK0000', 'trash001']))).rejects.toThrow('notebook_id_exhausted');
    expect(tries).toHaveLength(5);
  });

  it('edits the settings file for the mirror reconciles, giving up when another writer keeps changing it', async () => {
    const v = freshVault();
    const dir = notebookDir(v, 'LLLL0000', { id: 'LLLL0000', pinnedNoteIds: [] });
    const file = join(dir, '.notebookinfo');
    let edits = 0;
    const table: [string, (info: Record<string, unknown>) => Promise<Record<string, unknown> | null>, string, Record<string, unknown>][] = [
      ['written', async (info) => ({ ...info, pinnedNoteIds: ['n1'] }), 'written', { id: 'LLLL0000', pinnedNoteIds: ['n1'] }],
      ['unchanged', async () => null, 'unchanged', { id: 'LLLL0000', pinnedNoteIds: ['n1'] }],
      [
        'changed under every attempt',
        async (info) => {
          writeFileSync(file, JSON.stringify({ id: 'LLLL0000', pinnedNoteIds: [`other${++edits}`] }));
          return { ...info, pinnedNoteIds: [] };
        },
        'conflict',
        { id: 'LLLL0000', pinnedNoteIds: ['other3'] },
      ],
    ];
    for (const [name, edit, outcome, onDisk] of table) {
      expect(await editNotebookInfoFile(dir, edit), name).toBe(outcome);
      expect(readJson(file), name).toEqual(onDisk);
    }
    writeFileSync(file, '[]');
    expect(await editNotebookInfoFile(dir, async (info) => info)).toBe('unreadable');
  });

  it('writes settings behind a backup, never the plain twin of a sealed field, and leaves no temporary file', async () => {
    const v = freshVault();
    const dir = notebookDir(v, 'EEEE5555', { id: 'EEEE5555', name: 'Old', lineSpacing: 'tight', other: 7 });
    const before = readFileSync(join(dir, '.notebookinfo'), 'utf8');
    await updateNotebookInfoLocked(dir, { name: 'New', lineSpacing: null });
    expect(readFileSync(join(dir, '.notebookinfo.bak'), 'utf8')).toBe(before);
    expect(readJson(join(dir, '.notebookinfo'))).toEqual({ id: 'EEEE5555', name: 'New', other: 7 });

    await updateNotebookInfoLocked(dir, { encryption: { encrypted_name: 'blob', encrypted_persistent_id: 'p' }, name: 'Plain' });
    const sealed = readJson(join(dir, '.notebookinfo'));
    expect(sealed.name).toBeUndefined();
    expect(sealed.encryption).toEqual({ encrypted_name: 'blob', encrypted_persistent_id: 'p' });

    // The key lineage stays as it is on disk whatever a mutator does.
    writeFileSync(join(dir, '.notebookinfo'), JSON.stringify({ id: 'EEEE5555', keyWrapLineage: { a: 1 } }));
    await mutateNotebookInfoLocked(dir, (info) => ({ ...info, keyWrapLineage: { a: 2 }, theme: 'diary' }));
    expect(readJson(join(dir, '.notebookinfo'))).toEqual({ id: 'EEEE5555', keyWrapLineage: { a: 1 }, theme: 'diary' });
    expect(readdirSync(dir).filter((f) => f.endsWith('.tmp'))).toEqual([]);

    // A rename that cannot succeed (over a folder) fails without a retry and removes its temporary file.
    mkdirSync(join(dir, 'blocker', 'x'), { recursive: true });
    await expect(atomicWriteText(join(dir, 'blocker'), 'x')).rejects.toBeTruthy();
    expect(existsSync(join(dir, 'blocker.tmp'))).toBe(false);
  });

  it('moves old note folders into the two-layer layout and leaves a migrated one alone', async () => {
    const v = freshVault();
    const cases = [
      {
        ext: '',
        files: ['note.note', '.noteinfo', 'pic.png', 'x.tmp'],
        dirs: ['img'],
        data: ['.noteinfo', 'note.note'],
        resources: ['img', 'pic.png'],
        stay: ['x.tmp'],
      },
      {
        ext: '.enc',
        files: ['note.enc', '.noteinfo', 'loose.txt', '.hidden.enc'],
        dirs: ['re', '.x'],
        data: ['.noteinfo', 'note.enc', 're'],
        resources: null,
        stay: ['.hidden.enc', '.x', 'loose.txt'],
      },
    ];
    for (const c of cases) {
      const folder = join(v, `note${c.ext || 'plain'}`);
      mkdirSync(folder);
      for (const f of c.files) writeFileSync(join(folder, f), f);
      for (const d of c.dirs) mkdirSync(join(folder, d));
      expect(await migrateNoteToTwoLayer(folder, c.ext)).toBe(true);
      expect(readdirSync(join(folder, '._data')).sort()).toEqual(c.data);
      if (c.resources) expect(readdirSync(join(folder, 'resources')).sort()).toEqual(c.resources);
      const left = readdirSync(folder).filter((f) => f !== '._data' && f !== 'resources');
      expect(left.sort()).toEqual(c.stay.sort());
      writeFileSync(join(folder, 'late.png'), 'late');
      expect(await migrateNoteToTwoLayer(folder, c.ext)).toBe(false);
      expect(existsSync(join(folder, 'late.png'))).toBe(true);
    }
  });

  it('places a history file under the nearest free time, and moves history and caches out of the data folder', async () => {
    const v = freshVault();
    const target = join(v, 'target', '._history');
    const src = join(v, 'src');
    mkdirSync(target, { recursive: true });
    mkdirSync(src);
    const name = '20240101T120000.html';
    // Taken by other bytes at the time itself and one second later: it lands one second earlier.
    writeFileSync(join(target, name), 'other');
    writeFileSync(join(target, '20240101T120001.html'), 'other too');
    writeFileSync(join(src, name), 'mine');
    expect(await placeHistoryFile(join(src, name), name, target)).toBe(true);
    expect(readFileSync(join(target, '20240101T115959.html'), 'utf8')).toBe('mine');
    // The same bytes already there count as placed and add nothing.
    const before = readdirSync(target).length;
    writeFileSync(join(src, 'again.html'), 'other');
    expect(await placeHistoryFile(join(src, 'again.html'), name, target)).toBe(true);
    expect(readdirSync(target)).toHaveLength(before);

    // Every slot a minute either side taken: the file stays where it was.
    const full = join(v, 'full', '._history');
    mkdirSync(full, { recursive: true });
    for (let s = -60; s <= 60; s++) {
      const d = new Date(2024, 0, 1, 12, 0, s);
      const p = (n: number) => String(n).padStart(2, '0');
      writeFileSync(
        join(
          full,
          `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}T${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}.html`,
        ),
        `taken ${s}`,
      );
    }
    expect(await placeHistoryFile(join(src, name), name, full)).toBe(false);

    const nb = notebookDir(v, 'IIII9999');
    writeFileSync(join(v, 'manifest.json'), JSON.stringify({ version: '2', order: ['IIII9999'] }));
    const note = join(nb, 'shard_0001', 'hist0001');
    mkdirSync(join(note, '._data', '._history'), { recursive: true });
    writeFileSync(join(note, '._data', '._history', name), 'old');
    writeFileSync(join(note, '._data', '.content_cache'), '{"content":"c"}');
    await migrateMisplacedHistoryAndCache(v, Promise.resolve());
    expect(readFileSync(join(note, '._history', name), 'utf8')).toBe('old');
    expect(readFileSync(join(note, '.content_cache'), 'utf8')).toBe('{"content":"c"}');
    expect(readdirSync(join(note, '._data'))).toEqual([]);
  });

  it('tells an empty notebook folder from one that holds notes', async () => {
    const v = freshVault();
    const table: [string, (dir: string) => void, unknown][] = [
      ['nothing', () => undefined, { kind: 'empty' }],
      ['an empty shard', (d) => mkdirSync(join(d, 'shard_0001')), { kind: 'empty' }],
      [
        'a note in a shard',
        (d) => mkdirSync(join(d, 'shard_0001', 'abcdEFGH'), { recursive: true }),
        { kind: 'has-notes', found: 'shard' },
      ],
      ['an old single file', (d) => writeFileSync(join(d, 'abcdEFGH'), 'x'), { kind: 'has-notes', found: 'old-format-file' }],
      ['a flat note folder', (d) => mkdirSync(join(d, 'abcdEFGH')), { kind: 'has-notes', found: 'flat-folder' }],
      ['a bucket', (d) => mkdirSync(join(d, 'ab12', 'abcdEFGH'), { recursive: true }), { kind: 'has-notes', found: 'bucket' }],
      ['a listed NOTES.DB', (d) => writeFileSync(join(d, 'NOTES.DB'), ''), { kind: 'undecidable', where: 'notes-db-listed' }],
    ];
    for (const [name, make, expected] of table) {
      const dir = join(v, name.replace(/\W/g, '_'));
      mkdirSync(dir);
      make(dir);
      expect(await firstBuildPrecheck(dir, 'nbid', v, ''), name).toEqual(expected);
    }
    // The vault trash: leftovers of migrations do not count, a deleted copy of this notebook does.
    const dir = join(v, 'nothing');
    mkdirSync(join(v, '.trash', 'migtemp_nothing_1'), { recursive: true });
    expect(await firstBuildPrecheck(dir, 'nbid', v, '')).toEqual({ kind: 'empty' });
    mkdirSync(join(v, '.trash', 'nb_nothing_123'));
    expect(await firstBuildPrecheck(dir, 'nbid', v, '')).toEqual({ kind: 'has-notes', found: 'trash' });
  });

  it('builds the first database of a plain notebook, recording a body that is not UTF-8, and heals it only once fixed', async () => {
    const v = freshVault();
    const nb = notebookDir(v, 'FFFF6666');
    const note = (id: string, body: Buffer | string) => {
      mkdirSync(join(nb, 'shard_0001', id, '._data'), { recursive: true });
      writeFileSync(join(nb, 'shard_0001', id, '._data', 'note.note'), body);
    };
    note('good0001', '---\ntitle: "One"\n---\n<p>one</p>');
    note('bad00001', Buffer.from([0x3c, 0x70, 0x3e, 0xff, 0xfe, 0x3c]));
    await migrateNotebookToSqlite(nb, 'FFFF6666', false, '');
    expect(await db('notes_db_count_notes', nb)).toBe(1);
    const excluded = await db('notes_db_load_excluded_notes', nb);
    expect(excluded).toMatchObject([{ note_id: 'bad00001', note_path: 'shard_0001/bad00001/._data/note.note', kind: 'utf8' }]);

    // Still damaged, it stays left out: the heal never stores a body with its bytes replaced.
    expect(await selfHealExcludedNotesPlain(nb, 'FFFF6666')).toEqual({ healedNoteIds: [] });
    expect(await db('notes_db_load_excluded_notes', nb)).toHaveLength(1);
    note('bad00001', '<p>fixed</p>');
    expect(await selfHealExcludedNotesPlain(nb, 'FFFF6666')).toEqual({ healedNoteIds: ['bad00001'] });
    expect(await db('notes_db_count_notes', nb)).toBe(2);
    expect(await db('notes_db_load_excluded_notes', nb)).toEqual([]);
  });

  it('stores the same rows whether a body settles its note alone or the whole folder is weighed', async () => {
    const v = freshVault();
    const nb = notebookDir(v, 'SSSS0000');
    const mtime = new Date(1_650_000_000_000);
    const header = (fields: string) => `---\n${fields}\n---\n`;
    // [id, body file under ._data (or the folder itself for "root"), its text, extra files]
    const cases: [string, '._data' | 'root', string, Record<string, string>][] = [
      [
        'full0001',
        '._data',
        `${header('title: "Full"\ncreated: 1600000000000\nupdated: 1700000000000\ntags: ["a","b"]\ntheme: "dark"\nisPinned: true')}<p>full</p>`,
        {},
      ],
      ['iso00001', '._data', `${header('title: "Iso"\nupdatedAt: "2024-01-02T03:04:05.000Z"')}<p>iso</p>`, {}],
      ['notime01', '._data', `${header('title: "No time"')}<p>dated by the file</p>`, {}],
      [
        'empty001',
        '._data',
        `${header('title: "Empty"\nupdated: 1700000000000')}<p></p>`,
        { '.content_cache': JSON.stringify({ content: '<p>from cache</p>' }) },
      ],
      [
        'marker01',
        '._data',
        `${header('title: "Lost"\nupdated: 1700000000000')}${UNRECOVERABLE_MARKER}`,
        { '._history/20240101T101010.html': '<p>from history</p>' },
      ],
      ['rootbody', 'root', `${header('title: "Root"\nupdated: 1700000000000')}<p>old place</p>`, {}],
    ];
    for (const [id, where, text, extra] of cases) {
      const folder = join(nb, 'shard_0001', id);
      mkdirSync(join(folder, '._data'), { recursive: true });
      const body = join(folder, where === 'root' ? '' : '._data', 'note.note');
      writeFileSync(body, text);
      utimesSync(body, mtime, mtime);
      for (const [rel, content] of Object.entries(extra)) {
        mkdirSync(join(folder, rel, '..'), { recursive: true });
        writeFileSync(join(folder, rel), content);
      }
    }
    await migrateNotebookToSqlite(nb, 'SSSS0000', false, '');
    expect(await db('notes_db_count_notes', nb)).toBe(cases.length);
    const options = { encrypted: false, notebookId: null, ext: '.note' };
    for (const [id] of cases) {
      const { row } = await readNoteFolderRow(id, join(nb, 'shard_0001', id), options);
      const { content, ...meta } = row;
      expect(await db('notes_db_load_note_meta', nb, { noteId: id })).toMatchObject(meta);
      expect(await db('notes_db_load_note_content', nb, { noteId: id })).toBe(content);
    }
    const stored = async (id: string) => [
      await db('notes_db_load_note_content', nb, { noteId: id }),
      ((await db('notes_db_load_note_meta', nb, { noteId: id })) as { updated_at: number }).updated_at,
    ];
    expect(await stored('notime01')).toEqual(['<p>dated by the file</p>', mtime.getTime()]);
    expect(await stored('empty001')).toEqual(['<p>from cache</p>', 1_700_000_000_000]);
    expect((await stored('marker01'))[0]).toBe('<p>from history</p>');
  });

  it('moves an old single-file note into a note folder before the first build', async () => {
    const v = freshVault();
    const nb = notebookDir(v, 'MMMM0000');
    writeFileSync(join(nb, 'abcdEFGH'), '---\ntitle: "Old"\n---\n<p>old</p>');
    writeFileSync(join(nb, 'abcdEFGH.tmp'), 'not a note');
    await migrateNotebookToSqlite(nb, 'MMMM0000', false, '');
    expect(readFileSync(join(nb, 'shard_0001', 'abcdEFGH', 'note.note'), 'utf8')).toContain('<p>old</p>');
    expect(existsSync(join(nb, 'abcdEFGH'))).toBe(false);
    expect(existsSync(join(nb, 'abcdEFGH.tmp'))).toBe(true);
    expect(await db('notes_db_load_note_meta', nb, { noteId: 'abcdEFGH' })).toMatchObject({ title: 'Old' });
  });

  it('leaves no database when a note cannot be read for now', async () => {
    const v = freshVault();
    const nb = notebookDir(v, 'GGGG7777');
    mkdirSync(join(nb, 'shard_0001', 'good0001', '._data'), { recursive: true });
    writeFileSync(join(nb, 'shard_0001', 'good0001', '._data', 'note.note'), '<p>one</p>');
    // A body that exists but cannot be read as a file.
    mkdirSync(join(nb, 'shard_0001', 'stuck001', '._data', 'note.note'), { recursive: true });
    await expect(migrateNotebookToSqlite(nb, 'GGGG7777', false, '')).rejects.toThrow(
      '平文ノートの読み取りに一時的に失敗しました（1件・I/O一時エラーの可能性）。移行は冪等なため、ノートブックを開き直すと再試行されます。',
    );
    expect(existsSync(join(nb, 'notes.db'))).toBe(false);
  });

  it('makes a plain thumbnail after a save unless a resource image was chosen meanwhile, and makes it again on request', async () => {
    const v = freshVault();
    const nb = notebookDir(v, 'JJJJ0000');
    const folder = join(nb, 'shard_0001', 'pic00001');
    mkdirSync(join(folder, 'resources', 'sub'), { recursive: true });
    mkdirSync(join(folder, '._data'));
    writeFileSync(join(folder, 'resources', 'sub', 'red.png'), Buffer.from(RED_PNG, 'base64'));
    const body = '<p><img src="resources/sub/red.png"></p>';
    writeFileSync(join(folder, '._data', 'note.note'), `---\ntitle: "p"\n---\n${body}`);
    await migrateNotebookToSqlite(nb, 'JJJJ0000', false, '');
    const rel = plainThumbCacheRelPath('pic00001', 'resources/sub/red.png');
    const column = async () =>
      ((await db('notes_db_load_note_meta', nb, { noteId: 'pic00001' })) as { thumbnail_src: string | null }).thumbnail_src;
    for (const [chosenMeanwhile, expected] of [
      ['resources/sub/red.png', null],
      [null, rel],
    ] as const) {
      const stored: string[] = [];
      await makePlainThumbnailAfterSave(
        nb,
        { id: 'pic00001', folderPath: folder, thumbnailSrc: null, body },
        { isLatestSave: () => true, currentThumbnail: () => chosenMeanwhile, setStoreThumbnail: (p) => stored.push(p) },
      );
      expect(await column()).toBe(expected);
      expect(stored).toEqual(expected === null ? [] : [rel]);
    }
    expect(readFileSync(join(nb, rel)).subarray(0, 2)).toEqual(Buffer.from([0xff, 0xd8]));

    writeFileSync(join(nb, '.cache', 'old_thumbs.jpg'), 'old');
    expect(
      await regeneratePlainThumbnail(nb, {
        id: 'pic00001',
        notePath: join(folder, '._data', 'note.note'),
        path: folder,
        thumbnailSrc: '.cache/old_thumbs.jpg',
      }),
    ).toBe(rel);
    expect(existsSync(join(nb, '.cache', 'old_thumbs.jpg'))).toBe(false);
    writeFileSync(join(folder, '._data', 'note.note'), '<p>no picture</p>');
    expect(
      await regeneratePlainThumbnail(nb, {
        id: 'pic00001',
        notePath: join(folder, '._data', 'note.note'),
        path: folder,
        thumbnailSrc: rel,
      }),
    ).toBe('');
    expect(await column()).toBe('');
  });

  it('backfills a resource thumbnail once per load generation, and reads content caches', async () => {
    const v = freshVault();
    const nb = notebookDir(v, 'HHHH8888');
    const folder = join(nb, 'shard_0001', 'img00001');
    mkdirSync(join(folder, '._data'), { recursive: true });
    mkdirSync(join(folder, 'resources'));
    writeFileSync(join(folder, 'resources', 'a.png'), 'png');
    writeFileSync(
      join(folder, '._data', 'note.note'),
      '<p><img src="resources/missing.png"><img data-cover-image="true" src="resources/a.png"></p>',
    );
    await migrateNotebookToSqlite(nb, 'HHHH8888', false, '');
    newLoadGeneration();
    const seen: [string, unknown][] = [];
    const target = { notebookPath: nb, notebookId: 'HHHH8888', encrypted: false, readOnly: false };
    await backfillThumbnails({ ...target, readOnly: true }, (u) => seen.push(...u));
    expect(seen).toEqual([]);
    await backfillThumbnails(target, (u) => seen.push(...u));
    expect(seen).toEqual([['img00001', { thumbnailSrc: 'resources/a.png' }]]);
    const meta = await db('notes_db_load_note_meta', nb, { noteId: 'img00001' });
    expect(meta).toMatchObject({ thumbnail_src: 'resources/a.png' });

    writeFileSync(join(folder, '.content_cache'), JSON.stringify({ content: '<p>cached</p>' }));
    const caches = await batchLoadNoteCache([join(folder, '.content_cache')]);
    expect([...caches]).toEqual([[join(folder, '.content_cache'), '<p>cached</p>']]);
  });
});
