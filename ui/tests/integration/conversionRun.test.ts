// Whole conversions of a notebook's encoding against the real back end (`quillmar --serve`):
// a plain notebook set up encrypted and an encrypted one made plain, each through a staging
// copy that is verified and renamed into place, and the ways a run stops before or after it
// began its session, with what each leaves on disk.

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import {
  batchEncryptFiles,
  notesDbLoadFolios,
  notesDbUpsertFacetDefinition,
  notesDbUpsertFolio,
  notesDbUpsertNote,
} from '../../client/commands';
import { encryptNoteData, notesDbLoadAllMeta } from '../../client/commandWrappers';
import { flushAllMetaIndexes } from '../../client/indexFiles';
import type { CreatedNotebookKey } from '../../client/records';
import * as S from '../../client/sessions';
import { commandEnvironment, type ConversionEnvironment } from '../../storage/conversionEnv';
import { PreservationAbortedError, PreservationGateError } from '../../storage/conversionIssues';
import { destinationNotebookInfo } from '../../storage/conversionNotebookInfo';
import {
  addFinalizeWaitingListener,
  runPreservationConversion,
  type ConversionSide,
  type PreservationRunInput,
} from '../../storage/conversionRun';
import {
  newLayer,
  queryForSaving,
  restoredQuery,
  restoredResults,
  resultsForSaving,
  type PrismelQuery,
  type PrismelResultItem,
} from '../../storage/prismelEngine';
import { PLAIN_RESULTS_FILE, SEALED_RESULTS_FILE, appendPrismelResult, readPrismelResults } from '../../storage/prismelStorage';
import { readHistoryBody } from '../../storage/history';
import { createNote } from '../../storage/noteBodies';
import { readEncryptedNoteResources, saveEncryptedNoteResources, setDeviceInstallIdSource } from '../../storage/resourceList';
import { parseHeartbeat, reclaimStagings, rollForwardStagings, stagingNameParts } from '../../vault/stagingLeftovers';
import { RED_PNG, keyEncryption } from '../encryptedFixture';
import { manualClock } from '../manualClock';
import { skipWithout } from '../requirement';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { filesBelow } from '../fileTree';
import { scaled } from '../timeouts';
import { madeNoteRow } from '../noteSeed';

const PNG = Buffer.from(RED_PNG, 'base64');
const PNG_B = Buffer.concat([PNG, Buffer.from('b')]);
const EXT = '.log';
const KEY_ID = 'nbKey001';
const PLAIN_ID = 'nbPlain1';
const DEVICE = 'device-run';
const HOUR = 3_600_000;

/**
 * Every file of a notebook with a digest of its bytes, to show it was left as it was. The
 * database's write-ahead files come and go with any reader that opens it.
 */
const fingerprintOf = (dir: string) =>
  Object.fromEntries(
    filesBelow(dir)
      .filter((f) => !/^notes\.db-(wal|shm)$/.test(f))
      .map((f) => [
        f,
        createHash('sha256')
          .update(readFileSync(join(dir, f)))
          .digest('hex'),
      ]),
  );
const stagings = (vault: string) => readdirSync(vault).filter((n) => n.startsWith('.pvstage_'));
const ended = (outcome: unknown): never => {
  throw new Error(`the run ended before the point of the crash: ${String(outcome)}`);
};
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
  }, scaled(60_000));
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
    writeFileSync(
      join(path, '.notebookinfo'),
      JSON.stringify({ id: PLAIN_ID, name: 'Plans', emoji: '📒', coverColor: '#123456', theme: 'default' }),
    );
    const nb = { id: PLAIN_ID, path, isEncrypted: false };
    await S.notesDbOpen(path, { allowCreate: true });
    const made = await createNote(nb, 'Trip');
    const name = options.resourceName ?? 'a.png';
    mkdirSync(join(made.path, 'resources', 'Trips'), { recursive: true });
    writeFileSync(join(made.path, 'resources', name), PNG);
    writeFileSync(join(made.path, 'resources', 'Trips', 'b.png'), PNG_B);
    const body = `<p>x</p><img src="resources/${name}"><img src="resources/Trips/b.png">`;
    const row = (await notesDbLoadAllMeta(path))[0]!;
    await notesDbUpsertNote(path, {
      row: madeNoteRow(made, row, 'Trip', body),
    });
    mkdirSync(join(made.path, '._history'));
    writeFileSync(join(made.path, '._history', '20240301T093000.html'), `<p>old</p><img src="resources/${name}">`);
    const at = new Date().toISOString();
    await notesDbUpsertFolio(path, {
      row: {
        id: 'f1',
        notebook_id: PLAIN_ID,
        name: 'Travel',
        parent_id: null,
        emoji: '🧳',
        color: null,
        pinned_note_ids: null,
        encrypted_name_nonce: null,
        encrypted_name_ciphertext: null,
        encrypted_emoji_nonce: null,
        encrypted_emoji_ciphertext: null,
        sort_order: 0,
        created_at: at,
        updated_at: at,
      } as never,
    });
    await flushAllMetaIndexes();
    await S.notesDbClose(path);
    const side: ConversionSide = { notebookPath: path, notebookId: PLAIN_ID, encoding: { kind: 'plain' } };
    return { side, note: made, body };
  }

  function setupInput(vault: string, source: ConversionSide, extra: Partial<PreservationRunInput> = {}): PreservationRunInput {
    const info = destinationNotebookInfo({
      direction: 'setup',
      source: { info: readJson(join(source.notebookPath, '.notebookinfo')), fromBackup: false },
      destinationId: KEY_ID,
      encryption: { ...keyEncryption(key), file_extension: EXT },
      maskName: 'Masked',
      maskEmoji: '🔒',
    });
    return {
      vaultPath: vault,
      direction: 'setup',
      source,
      destination: { notebookPath: join(vault, KEY_ID), notebookId: KEY_ID, encoding: { kind: 'encrypted', fileExt: EXT } },
      destFolderName: KEY_ID,
      notebookInfo: { set: info.set, removeKeys: info.removeKeys },
      ...extra,
    };
  }

  /** An encrypted notebook under the shared key: a note with two pictures and an encrypted history file. */
  async function encryptedNotebook(vault: string) {
    const path = join(vault, KEY_ID);
    mkdirSync(path, { recursive: true });
    writeFileSync(
      join(path, '.notebookinfo'),
      JSON.stringify({
        id: KEY_ID,
        name: '',
        emoji: '',
        coverColor: '#123456',
        theme: 'default',
        encryption: { ...keyEncryption(key), file_extension: EXT },
        mask_name: 'M',
        mask_emoji: 'E',
      }),
    );
    encryptedPaths.set(path, KEY_ID);
    await S.notesDbOpenForNotebook(path, KEY_ID, undefined, { allowCreate: true });
    const made = await createNote({ id: KEY_ID, path, isEncrypted: true }, 'Secret');
    const shard = join(made.path, '._data', 'res_0001');
    mkdirSync(shard, { recursive: true });
    const put = (id: string, name: string, bytes: Buffer) =>
      call('encrypt_resource_to_v2', {
        destPath: join(shard, id + EXT),
        bytesBase64: bytes.toString('base64'),
        mimeType: 'image/png',
        originalName: name,
        notebookId: KEY_ID,
      });
    await put('resaaaa1', 'a.png', PNG);
    await put('resbbbb2', 'b.png', PNG_B);
    const at = new Date().toISOString();
    await saveEncryptedNoteResources(
      made.path,
      [
        { id: 'resaaaa1', name: 'a.png', mimeType: 'image/png', size: PNG.length, createdAt: at, updatedAt: at, resShardNum: 1 },
        {
          id: 'resbbbb2',
          name: 'b.png',
          mimeType: 'image/png',
          size: PNG_B.length,
          createdAt: at,
          updatedAt: at,
          resShardNum: 1,
          folder: '/Trips',
        },
      ],
      [{ id: 'fold0001', name: 'Trips', path: '/Trips', parent: null }],
      EXT,
      KEY_ID,
    );
    const body = `<p>secret</p><img src="resaaaa1${EXT}"><img src="resbbbb2${EXT}">`;
    const row = (await notesDbLoadAllMeta(path))[0]!;
    await notesDbUpsertNote(
      path,
      {
        row: madeNoteRow(made, row, 'Secret', body),
      },
      { overrideNotebookId: KEY_ID },
    );
    mkdirSync(join(made.path, '._history'));
    writeFileSync(
      join(made.path, '._history', '20240301T093000.enc'),
      JSON.stringify(await encryptNoteData(`<p>older</p><img src="resaaaa1${EXT}">`, KEY_ID)),
    );
    await flushAllMetaIndexes();
    await S.notesDbClose(path);
    const side: ConversionSide = { notebookPath: path, notebookId: KEY_ID, encoding: { kind: 'encrypted', fileExt: EXT } };
    return { side, note: made };
  }

  /**
   * Runs until the operation `fault` puts in is reached and never answers there, as when the
   * process ends; then clears what the back end's exit clears (its session and the set of
   * copies in flight). The staging folder's name and the session are returned.
   */
  async function runUntilCrash(
    vault: string,
    input: PreservationRunInput,
    fault: (crash: (sessionId: string) => Promise<never>) => Partial<ConversionEnvironment>,
  ) {
    let reached!: (sessionId: string) => void;
    const crashed = new Promise<string>((r) => (reached = r));
    const crash = (sessionId: string) => (reached(sessionId), new Promise<never>(() => undefined));
    const env: ConversionEnvironment = { ...commandEnvironment(), ...fault(crash) };
    const sessionId = await Promise.race([crashed, runPreservationConversion(input, env).then(ended, ended)]);
    const [name] = stagings(vault);
    await call('preserve_session_end', { sessionId });
    await call('migration_in_flight_remove', { path: join(vault, name!) });
    return { sessionId, name: name! };
  }

  const removeInput = (vault: string, source: ConversionSide, extra: Partial<PreservationRunInput> = {}): PreservationRunInput => ({
    vaultPath: vault,
    direction: 'remove',
    source,
    destination: { notebookPath: join(vault, PLAIN_ID), notebookId: PLAIN_ID, encoding: { kind: 'plain' } },
    destFolderName: PLAIN_ID,
    ...extra,
  });

  it(
    '"setup" carries notes, pictures, history and folios into an encrypted notebook and leaves the source as it was',
    async () => {
      const vault = newVault();
      const { side, note, body } = await plainNotebook(vault);
      const before = fingerprintOf(side.notebookPath);
      const phases = new Set<string>();
      let verified = 0;
      const result = await runPreservationConversion(
        setupInput(vault, side, { onProgress: (_d, _t, phase) => phases.add(phase), onStagingVerified: () => verified++ }),
      );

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
      expect(info).toMatchObject({
        id: KEY_ID,
        name: '',
        mask_name: 'Masked',
        mask_emoji: '🔒',
        encryption: expect.objectContaining({ file_extension: EXT }),
      });
      expect(readJson(join(vault, 'manifest.json')).order).toEqual([KEY_ID]);

      const dest = { notebook_path: final, notebook_id: KEY_ID, encrypted: true };
      const record = JSON.parse((await call('notes_db_preserve_read_meta', { target: dest, key: 'preservation_source_v1' }))!) as Record<
        string,
        unknown
      >;
      expect(record).toMatchObject({ sourceNotebookId: PLAIN_ID, direction: 'setup', sourceDigest: result.plan.sourceDigest });
      const destFolder = join(final, relative(side.notebookPath, note.path));
      const list = await readEncryptedNoteResources(destFolder, EXT, KEY_ID);
      expect(list.ok && list.resources.map((r) => [r.name, r.folder ?? '/']).sort()).toEqual([
        ['a.png', '/'],
        ['b.png', '/Trips'],
      ]);
      for (const r of list.ok ? list.resources : []) {
        const out = await call('decrypt_resource_v2', {
          resourcePath: join(destFolder, '._data', `res_000${r.resShardNum ?? 1}`, r.id + EXT),
          notebookId: KEY_ID,
        });
        expect(Buffer.from(out.bytes_base64, 'base64').equals(r.name === 'a.png' ? PNG : PNG_B)).toBe(true);
      }
      const [history] = files.filter((f) => f.includes('._history/'));
      expect(await readHistoryBody(join(final, history!), KEY_ID)).toBe('<p>old</p><img src="resources/a.png">');
      const rows = await notesDbLoadAllMeta(final, { overrideNotebookId: KEY_ID });
      expect(rows.map((r) => r.id)).toEqual([note.id]);
      expect(await call('notes_db_load_note_content', { notebookPath: final, noteId: note.id, overrideNotebookId: KEY_ID } as never)).toBe(
        body,
      );
      const [folio] = await notesDbLoadFolios(final, { overrideNotebookId: KEY_ID });
      expect(folio).toMatchObject({ id: 'f1', notebook_id: KEY_ID, name: '' });
      expect(
        await call('decrypt_note_data', {
          blob: { nonce: folio!.encrypted_name_nonce!, ciphertext: folio!.encrypted_name_ciphertext! },
          notebookId: KEY_ID,
        }),
      ).toBe('Travel');
    },
    scaled(120_000),
  );

  it(
    '"remove" writes plain bodies and pictures under resources/ and drops the encryption settings',
    async () => {
      const vault = newVault();
      const { side, note } = await encryptedNotebook(vault);
      const before = fingerprintOf(side.notebookPath);
      const result = await runPreservationConversion(removeInput(vault, side));

      const final = join(vault, PLAIN_ID);
      expect(result).toMatchObject({ finalPath: final, cleanupPending: false, uncarriedHistoryCount: 0 });
      expect(fingerprintOf(side.notebookPath)).toEqual(before);
      expect(stagings(vault)).toEqual([]);
      const folder = join(final, relative(side.notebookPath, note.path));
      expect(readFileSync(join(folder, 'resources', 'a.png')).equals(PNG)).toBe(true);
      expect(readFileSync(join(folder, 'resources', 'Trips', 'b.png')).equals(PNG_B)).toBe(true);
      expect(readFileSync(join(folder, '._data', 'note.note'), 'utf8')).toContain(
        '<p>secret</p><img src="resources/a.png"><img src="resources/Trips/b.png">',
      );
      const [history] = filesBelow(folder).filter((f) => f.startsWith('._history/'));
      expect(readFileSync(join(folder, history!), 'utf8')).toBe('<p>older</p><img src="resources/a.png">');
      const info = readJson(join(final, '.notebookinfo'));
      expect(info).toMatchObject({ id: PLAIN_ID, coverColor: '#123456' });
      expect(Object.keys(info).filter((k) => ['encryption', 'mask_name', 'mask_emoji'].includes(k))).toEqual([]);
      expect(filesBelow(final).filter((f) => /(^|\/)(\.migrating|\.pvheartbeat)/.test(f))).toEqual([]);
      expect(readJson(join(vault, 'manifest.json')).order).toEqual([PLAIN_ID]);
    },
    scaled(120_000),
  );

  /** A saved search whose first layer chooses the note, with one result, as the search dialog saves it. */
  async function saveSearch(vault: string, notebook: { path: string; isEncrypted: boolean; id: string }, notePath: string) {
    const layer = { ...newLayer(), selected: [notePath] };
    const query: PrismelQuery = {
      id: 'q1',
      target: 'resources',
      layers: [layer],
      pivotLayer: null,
      requireLeadLayer: null,
      finalLayerOnly: false,
      poseLayer: 3,
      createdAt: 't',
      updatedAt: 't',
    };
    const result: PrismelResultItem = {
      name: 'a.png',
      path: join(notePath, 'resources', 'a.png'),
      mimeType: 'image/png',
      size: '1 B',
      folderPath: join(notePath, 'resources'),
      folderName: 'resources',
      folderDepth: 0,
      layerIndex: 1,
      notebookId: notebook.id,
    };
    await appendPrismelResult(
      notebook.path,
      notebook.isEncrypted,
      'Beach days',
      queryForSaving(query, vault),
      resultsForSaving([result], vault),
      notebook.isEncrypted ? notebook.id : null,
    );
  }

  it.each([
    { direction: 'setup' as const, from: PLAIN_RESULTS_FILE, to: SEALED_RESULTS_FILE },
    { direction: 'remove' as const, from: SEALED_RESULTS_FILE, to: PLAIN_RESULTS_FILE },
  ])(
    '"$direction" carries the saved searches into the new notebook in its encoding, the chosen note still chosen',
    async ({ direction, from, to }) => {
      const vault = newVault();
      const made = direction === 'setup' ? await plainNotebook(vault) : await encryptedNotebook(vault);
      const sourceEncrypted = direction === 'remove';
      await saveSearch(vault, { path: made.side.notebookPath, isEncrypted: sourceEncrypted, id: made.side.notebookId }, made.note.path);
      expect(existsSync(join(made.side.notebookPath, from))).toBe(true);
      const result = await runPreservationConversion(direction === 'setup' ? setupInput(vault, made.side) : removeInput(vault, made.side));

      const final = result.finalPath;
      expect(readdirSync(final).filter((f) => f.startsWith('.kq_prismel_results'))).toEqual([to]);
      const destEncrypted = direction === 'setup';
      const read = await readPrismelResults(final, destEncrypted, destEncrypted ? KEY_ID : null);
      expect(read.readError).toBeNull();
      expect(read.entries.map((e) => [e.name, e.resultCount])).toEqual([['Beach days', 1]]);
      const noteInFinal = join(final, relative(made.side.notebookPath, made.note.path));
      expect(restoredQuery(read.entries[0]!.query, final, vault).layers[0]!.selected).toEqual([noteInFinal]);
      expect(restoredResults(read.entries[0]!.results!, final, vault).map((r) => r.path)).toEqual([
        join(noteInFinal, 'resources', 'a.png'),
      ]);
      // A plain copy of what was sealed is never left on the encrypted side.
      if (destEncrypted) expect(readFileSync(join(final, to), 'utf8')).not.toContain('Beach days');
    },
    scaled(120_000),
  );

  it.each([
    {
      name: 'an older folio file still listing folios stops the run: the copy would drop them',
      prepare: (nb: string) => writeFileSync(join(nb, '.folios.json'), JSON.stringify({ folios: [{ id: 'old1', name: 'Old' }] })),
      reason: 'non_consentable_issue',
      kind: 'legacy-folios-unmigrated',
    },
    {
      name: 'facet definitions only in the settings file stop the run',
      prepare: (nb: string) => {
        const info = readJson(join(nb, '.notebookinfo'));
        writeFileSync(
          join(nb, '.notebookinfo'),
          JSON.stringify({ ...info, facetDefinitions: [{ id: 'fc1', name: 'Mood', options: ['calm'] }] }),
        );
      },
      reason: 'non_consentable_issue',
      kind: 'facet-definitions-unmigrated',
    },
  ])(
    '$name',
    async ({ prepare, reason, kind }) => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      prepare(side.notebookPath);
      const err = (await runPreservationConversion(setupInput(vault, side)).catch((e: unknown) => e)) as PreservationAbortedError;
      expect(err).toBeInstanceOf(PreservationAbortedError);
      expect({ reason: err.reason, kinds: err.issues.map((i) => i.kind) }).toEqual({ reason, kinds: [kind] });
      expect(readdirSync(vault)).toEqual([PLAIN_ID]);
    },
    scaled(120_000),
  );

  it.each([
    { name: 'an older folio file that does not parse', files: { '.folios.json': '{"folios": [' }, silent: ['legacy-folios-unimportable'] },
    {
      name: 'an older folio file next to the mark of its move',
      files: { '.folios.json': JSON.stringify({ folios: [{ id: 'old1' }] }), '.folios.dat.migrated': '{}' },
      silent: [],
    },
    { name: 'a saved-search file that does not parse', files: { [PLAIN_RESULTS_FILE]: '{not json' }, silent: ['prismel-unreadable'] },
    { name: 'facet definitions the database already holds', facetRow: true, files: {}, silent: [] },
  ])(
    'the run goes on past $name, leaving the file behind',
    async ({ files, facetRow, silent }) => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      for (const [name, text] of Object.entries(files)) writeFileSync(join(side.notebookPath, name), text);
      if (facetRow) {
        const info = readJson(join(side.notebookPath, '.notebookinfo'));
        writeFileSync(
          join(side.notebookPath, '.notebookinfo'),
          JSON.stringify({ ...info, facetDefinitions: [{ id: 'fc1', name: 'Mood', options: [] }] }),
        );
        await S.notesDbOpen(side.notebookPath);
        const at = new Date().toISOString();
        await notesDbUpsertFacetDefinition(side.notebookPath, {
          row: { id: 'fc1', notebook_id: PLAIN_ID, name: 'Mood', options: '[]', sort_order: 0, created_at: at, updated_at: at },
        });
        await S.notesDbClose(side.notebookPath);
      }
      const result = await runPreservationConversion(setupInput(vault, side));
      expect(result.gate.silent.map((i) => i.kind).filter((k) => k !== 'missing-body')).toEqual(silent);
      expect(readdirSync(result.finalPath).filter((f) => f.startsWith('.folios') || f.startsWith('.kq_prismel'))).toEqual([]);
    },
    scaled(120_000),
  );

  it.each([
    {
      name: 'a cloud client edits the source while it is copied',
      reason: 'source_changed_since_plan',
      fault: (vault: string): Partial<ConversionEnvironment> => ({
        writeMirrors: async (...args) => {
          writeFileSync(
            join(vault, KEY_ID, `shard_0001/${readdirSync(join(vault, KEY_ID, 'shard_0001'))[0]}/._history/20240302T100000.enc`),
            '{}',
          );
          return commandEnvironment().writeMirrors(...args);
        },
      }),
    },
    {
      name: 'the staging copy cannot be checked',
      reason: 'staging_verify_failed',
      fault: (): Partial<ConversionEnvironment> => {
        let probes = 0;
        return {
          probe: async (target) => (++probes === 1 ? commandEnvironment().probe(target) : Promise.reject(new Error('disk unplugged'))),
        };
      },
    },
  ])(
    '"remove" stopped at verification when $name leaves no plain copy behind',
    async ({ reason, fault }) => {
      const vault = newVault();
      const { side } = await encryptedNotebook(vault);
      const before = fingerprintOf(side.notebookPath);
      const staged: string[] = [];
      const env = { ...commandEnvironment(), ...fault(vault) };
      const add = env.inFlightAdd;
      env.inFlightAdd = (path) => (staged.push(path), add(path));
      const err = await runPreservationConversion(removeInput(vault, side), env).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(PreservationAbortedError);
      expect((err as PreservationAbortedError).reason).toBe(reason);
      expect(staged).toHaveLength(1);
      expect(readdirSync(vault)).toEqual([KEY_ID]);
      expect(await call('migration_in_flight_has', { path: staged[0]! })).toBe(false);
      if (reason !== 'source_changed_since_plan') expect(fingerprintOf(side.notebookPath)).toEqual(before);
    },
    scaled(120_000),
  );

  // A set-up's resources are flushed by the final rename only: the back end takes such writes
  // for a live session's staging copy alone.
  it(
    '"setup" resources left to the final rename are refused outside the staging copy and for a session that is not the run\'s',
    async () => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      const shard = join(side.notebookPath, 'shard_0001');
      const picture = join(shard, readdirSync(shard)[0]!, 'resources', 'a.png');
      let session = '';
      let staging = '';
      const answers: string[] = [];
      const real = commandEnvironment();
      const env: ConversionEnvironment = {
        ...real,
        beginSession: async (args) => {
          const begun = await real.beginSession(args);
          session = begun.sessionId;
          return begun;
        },
        attachStaging: async (args) => {
          staging = args.stagingPath;
          return real.attachStaging(args);
        },
        writeMirrors: async (...args) => {
          const cases = [
            { dest: join(vault, 'outside.dat'), notebookId: KEY_ID, id: session },
            { dest: join(staging, 'inside.dat'), notebookId: KEY_ID, id: 'no-such-session' },
            { dest: join(staging, 'inside.dat'), notebookId: KEY_ID, id: `${session}x` },
          ];
          for (const c of cases) {
            const job = { source_path: picture, dest_path: c.dest, mime_type: 'image/png', original_name: 'a.png' };
            answers.push(
              await batchEncryptFiles({ jobs: [job], notebookId: c.notebookId, preserveSessionId: c.id }).then(
                () => 'written',
                (e: unknown) => String(e),
              ),
            );
          }
          return real.writeMirrors(...args);
        },
      };
      const result = await runPreservationConversion(setupInput(vault, side), env);
      expect(answers).toEqual(['staging_write_outside_staging', 'session_not_found', 'session_not_found']);
      expect(existsSync(join(vault, 'outside.dat'))).toBe(false);
      expect(existsSync(join(result.finalPath, 'inside.dat'))).toBe(false);
    },
    scaled(120_000),
  );

  // The copy's files reach the disk only with the final rename's flush; the verification still
  // reads and opens every byte it checks, so a file changed after it was written is caught.
  it.each([
    { name: "a resource's last byte", pick: /\/res_0001\/[^/]+$/, at: (n: number) => n - 1 },
    { name: "a byte inside a resource's sealed body", pick: /\/res_0001\/[^/]+$/, at: (n: number) => n - 40 },
    { name: "a byte of the note file's sealed text", pick: /\/note\.log$/, at: (n: number) => Math.floor(n / 2) },
  ])(
    '"setup" stopped at verification when $name is changed after it was written',
    async ({ pick, at }) => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      const before = fingerprintOf(side.notebookPath);
      const real = commandEnvironment();
      let staging = '';
      let changed = '';
      const env: ConversionEnvironment = {
        ...real,
        attachStaging: async (args) => {
          staging = args.stagingPath;
          return real.attachStaging(args);
        },
        writeMirrors: async (...args) => {
          const file = readdirSync(staging, { recursive: true })
            .map(String)
            .find((f) => pick.test(`/${f}`));
          changed = join(staging, file!);
          const bytes = readFileSync(changed);
          const i = at(bytes.length);
          bytes[i] = bytes[i]! ^ (/note\.log$/.test(changed) ? 0x02 : 0x01);
          writeFileSync(changed, bytes);
          return real.writeMirrors(...args);
        },
      };
      const err = await runPreservationConversion(setupInput(vault, side), env).catch((e: unknown) => e);
      expect(changed).not.toBe('');
      expect(err).toBeInstanceOf(PreservationAbortedError);
      expect((err as PreservationAbortedError).reason).toBe('staging_verify_failed');
      expect(existsSync(join(vault, KEY_ID))).toBe(false);
      expect(fingerprintOf(side.notebookPath)).toEqual(before);
    },
    scaled(120_000),
  );

  // The source's files are described by the one walk of the plan and again by the one walk of
  // the verification: a file that changes between them, by its bytes or its time alone, stops
  // the run before anything takes the notebook's place.
  it.each([
    { name: 'a resource is rewritten with other bytes', change: (file: string) => writeFileSync(file, Buffer.concat([PNG, PNG])) },
    { name: 'only the time of a resource moves', change: (file: string) => utimesSync(file, new Date(2001, 0, 1), new Date(2001, 0, 1)) },
  ])(
    '"setup" stopped at verification when $name while it is copied',
    async ({ change }) => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      const shard = join(side.notebookPath, 'shard_0001');
      const resource = join(shard, readdirSync(shard)[0]!, 'resources', 'a.png');
      const env: ConversionEnvironment = {
        ...commandEnvironment(),
        writeMirrors: async (...args) => {
          change(resource);
          return commandEnvironment().writeMirrors(...args);
        },
      };
      const err = await runPreservationConversion(setupInput(vault, side), env).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(PreservationAbortedError);
      expect((err as PreservationAbortedError).reason).toBe('source_changed_since_plan');
      expect(readdirSync(vault).filter((n) => !n.startsWith('.pvstage_'))).toEqual([PLAIN_ID]);
      expect(existsSync(resource)).toBe(true);
    },
    scaled(120_000),
  );

  it(
    "a path too long for the vault's other devices stops the run before any session, naming the path and its base",
    async () => {
      const vault = newVault();
      const longName = `${'n'.repeat(180)}.png`;
      const { side, note } = await plainNotebook(vault, { resourceName: longName });
      const begun: unknown[] = [];
      const env = {
        ...commandEnvironment(),
        beginSession: async (args: never) => (begun.push(args), commandEnvironment().beginSession(args)),
      };
      const err = (await runPreservationConversion(setupInput(vault, side), env).catch((e: unknown) => e)) as PreservationAbortedError;
      expect(err).toBeInstanceOf(PreservationAbortedError);
      const rel = `${relative(side.notebookPath, note.path)}/resources/${longName}`;
      // The reclaim folder in the trash has the longest name of the three places.
      const reclaimBase = join(vault, '.trash', `migtemp_pvs_${'9'.repeat(13)}_${'9'.repeat(13)}`);
      expect({ reason: err.reason, target: err.issues[0]?.target, detail: err.issues[0]?.detail }).toEqual({
        reason: 'path_too_long',
        target: rel,
        detail: `reclaim:${reclaimBase.length + 1 + rel.length}`,
      });
      expect(begun).toEqual([]);
      expect(readdirSync(vault)).toEqual([PLAIN_ID]);
    },
    scaled(60_000),
  );

  it(
    '"setup" carries a note whose body is only in its row and whose folder was never made',
    async () => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      const nb = { id: PLAIN_ID, path: side.notebookPath, isEncrypted: false };
      await S.notesDbOpen(side.notebookPath);
      const bare = await createNote(nb, 'Row only');
      const row = (await notesDbLoadAllMeta(side.notebookPath)).find((r) => r.id === bare.id)!;
      await notesDbUpsertNote(side.notebookPath, {
        row: madeNoteRow(bare, row, 'Row only', '<p>only in the row</p>'),
      });
      await flushAllMetaIndexes();
      await S.notesDbClose(side.notebookPath);
      rmSync(bare.path, { recursive: true, force: true });

      const result = await runPreservationConversion(setupInput(vault, side));
      expect((await notesDbLoadAllMeta(result.finalPath, { overrideNotebookId: KEY_ID })).map((r) => r.id)).toContain(bare.id);
      expect(
        await call('notes_db_load_note_content', { notebookPath: result.finalPath, noteId: bare.id, overrideNotebookId: KEY_ID } as never),
      ).toBe('<p>only in the row</p>');
    },
    scaled(120_000),
  );

  it(
    "a document in a note's ._data asks consent; the run with that fingerprint goes on and leaves the document behind",
    async () => {
      const vault = newVault();
      const { side, note } = await plainNotebook(vault);
      writeFileSync(join(note.path, '._data', 'report.docx'), 'doc');
      writeFileSync(join(note.path, 'Thumbs.db'), '');
      const gate = (await runPreservationConversion(setupInput(vault, side)).catch((e: unknown) => e)) as PreservationGateError;
      expect(gate).toBeInstanceOf(PreservationGateError);
      const rel = relative(side.notebookPath, note.path);
      expect(gate.issues.map((i) => [i.kind, i.target])).toEqual([['unknown-file', `${rel}/._data/report.docx`]]);
      expect(readdirSync(vault)).toEqual([PLAIN_ID]);

      const result = await runPreservationConversion(setupInput(vault, side, { acceptedFingerprint: gate.fingerprint }));
      expect(result.gate.blocking.map((i) => i.target)).toEqual([`${rel}/._data/report.docx`]);
      expect(result.gate.silent.map((i) => i.target)).toEqual([`${rel}/Thumbs.db`]);
      expect(filesBelow(result.finalPath).filter((f) => /report|thumbs/i.test(f))).toEqual([]);
    },
    scaled(120_000),
  );

  it(
    'a "remove" cut off while committing leaves what the next start of this device, and only this one, needs to finish it',
    async () => {
      const vault = newVault();
      const { side } = await encryptedNotebook(vault);
      // The process ends inside the final rename: nothing after it runs.
      const { sessionId, name } = await runUntilCrash(vault, removeInput(vault, side), (crash) => ({
        finalize: (args) => crash(args.sessionId),
      }));
      const staging = join(vault, name);

      const beat = parseHeartbeat(readFileSync(join(staging, '.pvheartbeat'), 'utf8'));
      expect(beat).toMatchObject({
        sessionId,
        phase: 'committing',
        direction: 'remove',
        deviceInstallId: DEVICE,
        createdAtUtcMs: stagingNameParts(name)!.createdAt,
      });
      expect(existsSync(join(staging, '.migrating'))).toBe(false);
      expect(await rollForwardStagings(vault, 'another-device')).toEqual([]);
      expect(stagings(vault)).toEqual([name]);
      expect(await rollForwardStagings(vault, DEVICE)).toEqual([PLAIN_ID]);
      expect(stagings(vault)).toEqual([]);
      expect(existsSync(join(vault, PLAIN_ID, '.pvheartbeat'))).toBe(false);
      expect(readJson(join(vault, 'manifest.json')).order).toEqual([PLAIN_ID]);
    },
    scaled(120_000),
  );

  it(
    'a "setup" copy a crash left behind stays at 23 hours after its last beat and moves to the trash at 24',
    async () => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      const { name } = await runUntilCrash(vault, setupInput(vault, side), (crash) => ({
        verifyStagingDecrypt: (sessionId) => crash(sessionId),
      }));
      const beat = parseHeartbeat(readFileSync(join(vault, name, '.pvheartbeat'), 'utf8'))!;
      expect(beat).toMatchObject({
        phase: 'staging',
        direction: 'setup',
        deviceInstallId: DEVICE,
        createdAtUtcMs: stagingNameParts(name)!.createdAt,
      });

      S.setSessionClock(manualClock(beat.lastBeatUtcMs + 23 * HOUR));
      expect(await reclaimStagings(vault, DEVICE)).toEqual({ reclaimed: [], skipped: [{ name, reason: 'too-young' }] });
      S.setSessionClock(manualClock(beat.lastBeatUtcMs + 24 * HOUR));
      expect(await reclaimStagings(vault, DEVICE)).toEqual({ reclaimed: [{ name, rule: 'heartbeat-24h' }], skipped: [] });
      expect(stagings(vault)).toEqual([]);
      expect(readdirSync(join(vault, '.trash'))).toEqual([
        `migtemp_pvs_${String(beat.createdAtUtcMs).padStart(13, '0')}_${beat.lastBeatUtcMs + 24 * HOUR}`,
      ]);
    },
    scaled(120_000),
  );

  it(
    'while the final rename waits the listeners hear its limit, a cancel reaches the back end, and the listeners hear the end',
    async () => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      const controller = new AbortController();
      const heard: ({ limitMs: number } | null)[] = [];
      let waiting!: () => void;
      const waited = new Promise<void>((r) => (waiting = r));
      const stop = addFinalizeWaitingListener((w) => (heard.push(w), w && waiting()));
      const cancels: string[] = [];
      let cancelled!: () => void;
      const cancelReached = new Promise<void>((r) => (cancelled = r));
      const real = commandEnvironment();
      const env: ConversionEnvironment = {
        ...real,
        finalize: async ({ sessionId }) => {
          await host.emitFromHost('preserve-finalize-waiting', 'main', { sessionId, elapsedMs: 1200, limitMs: 30_000 });
          await host.emitFromHost('preserve-finalize-waiting', 'main', { sessionId: 'another-session', elapsedMs: 1, limitMs: 1 });
          await waited;
          controller.abort();
          await cancelReached;
          throw 'finalize-cancelled';
        },
        finalizeCancel: async (sessionId) => {
          cancels.push(sessionId);
          await real.finalizeCancel(sessionId).catch(() => undefined);
          cancelled();
        },
      };
      try {
        const err = (await runPreservationConversion(setupInput(vault, side, { signal: controller.signal }), env).catch(
          (e: unknown) => e,
        )) as PreservationAbortedError;
        expect(err.reason).toBe('cancelled');
      } finally {
        stop();
      }
      expect(heard).toEqual([{ limitMs: 30_000 }, null]);
      expect(cancels).toHaveLength(1);
      expect(readdirSync(vault)).toEqual([PLAIN_ID]);
    },
    scaled(120_000),
  );
  // Last: a window that registered for holds stays a holder of every later session of this back end.
  it(
    'a window that never acknowledges the hold stops the run with "hold_not_acked" after five seconds, writing nothing',
    async () => {
      const vault = newVault();
      const { side } = await plainNotebook(vault);
      const other = await host.connect('/note-window.html?noteId=n1');
      try {
        await other.invoke('preserve_hold_register', {});
        const clock = manualClock();
        S.setSessionClock(clock);
        let settled = false;
        const running = runPreservationConversion(setupInput(vault, side))
          .catch((e: unknown) => e)
          .finally(() => (settled = true));
        let waited = 0;
        while (!settled && waited < 10_000) {
          await clock.advance(100);
          waited += 100;
        }
        const err = (await running) as PreservationAbortedError;
        expect(err.reason).toBe('hold_not_acked');
        expect(waited).toBeGreaterThanOrEqual(5_000);
        expect(readdirSync(vault)).toEqual([PLAIN_ID]);
      } finally {
        other.close();
      }
    },
    scaled(60_000),
  );
});
