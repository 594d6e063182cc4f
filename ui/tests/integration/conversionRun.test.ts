// Whole conversions of a notebook's encoding against the real back end (`quillmar --serve`):
// a plain notebook set up encrypted and an encrypted one made plain, each through a staging
// copy that is verified and renamed into place, and the ways a run stops before or after it
// began its session, with what each leaves on disk.

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbLoadFolios, notesDbUpsertFolio, notesDbUpsertNote } from '../../client/commands';
import { encryptNoteData, notesDbLoadAllMeta } from '../../client/commandWrappers';
import { flushAllMetaIndexes } from '../../client/indexFiles';
import type { CreatedNotebookKey } from '../../client/records';
import * as S from '../../client/sessions';
import { commandEnvironment, type ConversionEnvironment } from '../../storage/conversionEnv';
import { PreservationAbortedError, PreservationGateError } from '../../storage/conversionIssues';
import { destinationNotebookInfo } from '../../storage/conversionNotebookInfo';
import { runPreservationConversion, type ConversionSide, type PreservationRunInput } from '../../storage/conversionRun';
import { readHistoryBody } from '../../storage/history';
import { createNote } from '../../storage/noteBodies';
import { readEncryptedNoteResources, saveEncryptedNoteResources, setDeviceInstallIdSource } from '../../storage/resourceList';
import { parseHeartbeat, reclaimStagings, rollForwardStagings, stagingNameParts } from '../../vault/stagingLeftovers';
import { RED_PNG, keyEncryption } from '../encryptedFixture';
import { manualClock } from '../manualClock';
import { skipWithout } from '../requirement';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';

const PNG = Buffer.from(RED_PNG, 'base64');
const PNG_B = Buffer.concat([PNG, Buffer.from('b')]);
const EXT = '.log';
const KEY_ID = 'nbKey001';
const PLAIN_ID = 'nbPlain1';
const DEVICE = 'device-run';
const HOUR = 3_600_000;

function filesBelow(dir: string): string[] {
  const out: string[] = [];
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}

/**
 * Every file of a notebook with a digest of its bytes, to show it was left as it was. The
 * database's write-ahead files come and go with any reader that opens it.
 */
const fingerprintOf = (dir: string) =>
  Object.fromEntries(filesBelow(dir).filter((f) => !/^notes\.db-(wal|shm)$/.test(f)).map((f) => [f, createHash('sha256').update(readFileSync(join(dir, f))).digest('hex')]));
const stagings = (vault: string) => readdirSync(vault).filter((n) => n.startsWith('.pvstage_'));
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('conversion runs through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;
  let key: CreatedNotebookKey;
  let n = 0;
  const encryptedPaths = new Map<string, string>();

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html', 'note-window.html'] });
    setBridge(await host.connect('/'));
    dir = mkdtempSync(join(tmpdir(), 'quillmar-run-'));
    await call('grant_fs_scope', { path: dir });
    setDeviceInstallIdSource(() => DEVICE);
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider((path, override, notebookId) => {
      const id = notebookId ?? (override === 'plain' ? undefined : encryptedPaths.get(path));
      return id ? { kind: 'unlocked-notebook', notebookId: id } : { kind: 'plain' };
    });
    // Deriving keys is slow: every encrypted side of these tests shares one.
    key = await call('create_and_register_notebook_key', { notebookId: KEY_ID, password: 'pw' });
  }, 60_000);
  afterEach(() => S.setSessionClock(null));
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setDeviceInstallIdSource(null);
    setBridge(null);
    await host?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const newVault = () => {
    const vault = join(dir, `v${++n}`);
    mkdirSync(vault, { recursive: true });
    return vault;
  };

  /** A plain notebook with one note: two pictures (one in a folder), a history file and a folio. */
  async function plainNotebook(vault: string, options: { resourceName?: string } = {}) {
    const path = join(vault, PLAIN_ID);
    mkdirSync(path, { recursive: true });
    writeFileSync(join(path, '.notebookinfo'), JSON.stringify({ id: PLAIN_ID, name: 'Plans', emoji: '📒', coverColor: '#123456', theme: 'default' }));
    const nb = { id: PLAIN_ID, path, isEncrypted: false };
    await S.notesDbOpen(path, { allowCreate: true });
    const made = await createNote(nb, 'Trip');
    const name = options.resourceName ?? 'a.png';
    mkdirSync(join(made.path, 'resources', 'Trips'), { recursive: true });
    writeFileSync(join(made.path, 'resources', name), PNG);
    writeFileSync(join(made.path, 'resources', 'Trips', 'b.png'), PNG_B);
    const body = `<p>x</p><img src="resources/${name}"><img src="resources/Trips/b.png">`;
    const row = (await notesDbLoadAllMeta(path))[0]!;
    await notesDbUpsertNote(path, { row: { id: made.id, title: 'Trip', content: body, tags: '[]', theme: 'default', is_pinned: false, folio_id: null, sort_order: null, thumbnail_src: null, created_at: row.created_at, updated_at: row.updated_at, shard_num: made.shardNum } });
    mkdirSync(join(made.path, '._history'));
    writeFileSync(join(made.path, '._history', '20240301T093000.html'), `<p>old</p><img src="resources/${name}">`);
    const at = new Date().toISOString();
    await notesDbUpsertFolio(path, { row: { id: 'f1', notebook_id: PLAIN_ID, name: 'Travel', parent_id: null, emoji: '🧳', color: null, pinned_note_ids: null, encrypted_name_nonce: null, encrypted_name_ciphertext: null, encrypted_emoji_nonce: null, encrypted_emoji_ciphertext: null, sort_order: 0, created_at: at, updated_at: at } as never });
    await flushAllMetaIndexes();
    await S.notesDbClose(path);
    const side: ConversionSide = { notebookPath: path, notebookId: PLAIN_ID, encoding: { kind: 'plain' } };
    return { side, note: made, body };
  }

  function setupInput(vault: string, source: ConversionSide, extra: Partial<PreservationRunInput> = {}): PreservationRunInput {
    const info = destinationNotebookInfo({
      direction: 'setup', source: { info: readJson(join(source.notebookPath, '.notebookinfo')), fromBackup: false }, destinationId: KEY_ID,
      encryption: { ...keyEncryption(key), file_extension: EXT }, maskName: 'Masked', maskEmoji: '🔒',
    });
    return {
      vaultPath: vault, direction: 'setup', source, destination: { notebookPath: join(vault, KEY_ID), notebookId: KEY_ID, encoding: { kind: 'encrypted', fileExt: EXT } },
      destFolderName: KEY_ID, notebookInfo: { set: info.set, removeKeys: info.removeKeys }, ...extra,
    };
  }

  /** An encrypted notebook under the shared key: a note with two pictures and an encrypted history file. */
  async function encryptedNotebook(vault: string) {
    const path = join(vault, KEY_ID);
    mkdirSync(path, { recursive: true });
    writeFileSync(join(path, '.notebookinfo'), JSON.stringify({ id: KEY_ID, name: '', emoji: '', coverColor: '#123456', theme: 'default', encryption: { ...keyEncryption(key), file_extension: EXT }, mask_name: 'M', mask_emoji: 'E' }));
    encryptedPaths.set(path, KEY_ID);
    await S.notesDbOpenForNotebook(path, KEY_ID, undefined, { allowCreate: true });
    const made = await createNote({ id: KEY_ID, path, isEncrypted: true }, 'Secret');
    const shard = join(made.path, '._data', 'res_0001');
    mkdirSync(shard, { recursive: true });
    const put = (id: string, name: string, bytes: Buffer) => call('encrypt_resource_to_v2', { destPath: join(shard, id + EXT), bytesBase64: bytes.toString('base64'), mimeType: 'image/png', originalName: name, notebookId: KEY_ID });
    await put('resaaaa1', 'a.png', PNG);
    await put('resbbbb2', 'b.png', PNG_B);
    const at = new Date().toISOString();
    await saveEncryptedNoteResources(made.path, [
      { id: 'resaaaa1', name: 'a.png', mimeType: 'image/png', size: PNG.length, createdAt: at, updatedAt: at, resShardNum: 1 },
      { id: 'resbbbb2', name: 'b.png', mimeType: 'image/png', size: PNG_B.length, createdAt: at, updatedAt: at, resShardNum: 1, folder: '/Trips' },
    ], [{ id: 'fold0001', name: 'Trips', path: '/Trips', parent: null }], EXT, KEY_ID);
    const body = `<p>secret</p><img src="resaaaa1${EXT}"><img src="resbbbb2${EXT}">`;
    const row = (await notesDbLoadAllMeta(path))[0]!;
    await notesDbUpsertNote(path, { row: { id: made.id, title: 'Secret', content: body, tags: '[]', theme: 'default', is_pinned: false, folio_id: null, sort_order: null, thumbnail_src: null, created_at: row.created_at, updated_at: row.updated_at, shard_num: made.shardNum } }, { overrideNotebookId: KEY_ID });
    mkdirSync(join(made.path, '._history'));
    writeFileSync(join(made.path, '._history', '20240301T093000.enc'), JSON.stringify(await encryptNoteData(`<p>older</p><img src="resaaaa1${EXT}">`, KEY_ID)));
    await flushAllMetaIndexes();
    await S.notesDbClose(path);
    const side: ConversionSide = { notebookPath: path, notebookId: KEY_ID, encoding: { kind: 'encrypted', fileExt: EXT } };
    return { side, note: made };
  }

  const removeInput = (vault: string, source: ConversionSide, extra: Partial<PreservationRunInput> = {}): PreservationRunInput => ({
    vaultPath: vault, direction: 'remove', source, destination: { notebookPath: join(vault, PLAIN_ID), notebookId: PLAIN_ID, encoding: { kind: 'plain' } }, destFolderName: PLAIN_ID, ...extra,
  });

  it('"setup" carries notes, pictures, history and folios into an encrypted notebook and leaves the source as it was', async () => {
    const vault = newVault();
    const { side, note, body } = await plainNotebook(vault);
    const before = fingerprintOf(side.notebookPath);
    const phases = new Set<string>();
    let verified = 0;
    const result = await runPreservationConversion(setupInput(vault, side, { onProgress: (_d, _t, phase) => phases.add(phase), onStagingVerified: () => verified++ }));

    const final = join(vault, KEY_ID);
    expect(result).toMatchObject({ finalPath: final, cleanupPending: false, uncarriedHistoryCount: 0 });
    expect([...phases].sort()).toEqual(['patch', 'plan', 'write']);
    expect(verified).toBe(1);
    expect(fingerprintOf(side.notebookPath)).toEqual(before);
    expect(stagings(vault)).toEqual([]);
    const files = filesBelow(final);
    expect(files.filter((f) => /(^|\/)(\.migrating|\.pvheartbeat)/.test(f))).toEqual([]);
    expect(files).toContain('notes.db');
    const info = readJson(join(final, '.notebookinfo'));
    expect(info).toMatchObject({ id: KEY_ID, name: '', mask_name: 'Masked', mask_emoji: '🔒', encryption: expect.objectContaining({ file_extension: EXT }) });
    expect(readJson(join(vault, 'manifest.json')).order).toEqual([KEY_ID]);

    const dest = { notebook_path: final, notebook_id: KEY_ID, encrypted: true };
    const record = JSON.parse((await call('notes_db_preserve_read_meta', { target: dest, key: 'preservation_source_v1' }))!) as Record<string, unknown>;
    expect(record).toMatchObject({ sourceNotebookId: PLAIN_ID, direction: 'setup', sourceDigest: result.plan.sourceDigest });
    const destFolder = join(final, relative(side.notebookPath, note.path));
    const list = await readEncryptedNoteResources(destFolder, EXT, KEY_ID);
    expect(list.ok && list.resources.map((r) => [r.name, r.folder ?? '/']).sort()).toEqual([['a.png', '/'], ['b.png', '/Trips']]);
    for (const r of list.ok ? list.resources : []) {
      const out = await call('decrypt_resource_v2', { resourcePath: join(destFolder, '._data', `res_000${r.resShardNum ?? 1}`, r.id + EXT), notebookId: KEY_ID });
      expect(Buffer.from(out.bytes_base64, 'base64').equals(r.name === 'a.png' ? PNG : PNG_B)).toBe(true);
    }
    const [history] = files.filter((f) => f.includes('._history/'));
    expect(await readHistoryBody(join(final, history!), KEY_ID)).toBe('<p>old</p><img src="resources/a.png">');
    const rows = await notesDbLoadAllMeta(final, { overrideNotebookId: KEY_ID });
    expect(rows.map((r) => r.id)).toEqual([note.id]);
    expect(await call('notes_db_load_note_content', { notebookPath: final, noteId: note.id, overrideNotebookId: KEY_ID } as never)).toBe(body);
    const [folio] = await notesDbLoadFolios(final, { overrideNotebookId: KEY_ID });
    expect(folio).toMatchObject({ id: 'f1', notebook_id: KEY_ID, name: '' });
    expect(await call('decrypt_note_data', { blob: { nonce: folio!.encrypted_name_nonce!, ciphertext: folio!.encrypted_name_ciphertext! }, notebookId: KEY_ID })).toBe('Travel');
  }, 120_000);
});
