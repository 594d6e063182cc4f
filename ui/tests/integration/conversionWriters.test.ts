// Planning and writing a notebook conversion against the real back end (`quillmar --serve`):
// a plain notebook read by its reader, written by the encrypted writer into a staging folder,
// and every written file read back with the new key; the database patch built from a probe of
// the source's real `notes.db`.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbLoadFolios, notesDbLoadNoteContent, notesDbUpsertFolio, notesDbUpsertNote } from '../../client/commands';
import { notesDbLoadAllMeta, notesDbPreservationProbe } from '../../client/commandWrappers';
import type { NoteMeta } from '../../client/records';
import * as S from '../../client/sessions';
import { isAllowedEncryptedStagingPath, isSilentUnknownName } from '../../storage/conversionClassify';
import { buildDbPatch } from '../../storage/conversionDbPatch';
import { preflightIssues } from '../../storage/conversionPreflight';
import {
  EncryptedNotebookReader,
  PlainNotebookReader,
  planNotes,
  type ConversionNotebook,
  type NotePlan,
} from '../../storage/conversionPlan';
import { EncryptedNotebookWriter, PlainNotebookWriter } from '../../storage/conversionWriters';
import { readHistoryBody } from '../../storage/history';
import { createNote, readEncryptedNoteContent } from '../../storage/noteBodies';
import { saveEncryptedNoteResources, setDeviceInstallIdSource } from '../../storage/resourceList';
import { RED_PNG } from '../encryptedFixture';
import { skipWithout } from '../requirement';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { filesBelow } from '../fileTree';
import { scaled } from '../timeouts';
import { madeNoteRow } from '../noteSeed';

const PNG = Buffer.from(RED_PNG, 'base64');
const EXT = '.log';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('conversion writers through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;
  let n = 0;
  let recoveryWrap: unknown;
  const encryptedPaths = new Set<string>();

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    dir = mkdtempSync(join(tmpdir(), 'quillmar-convert-'));
    await call('grant_fs_scope', { path: dir });
    setDeviceInstallIdSource(() => 'device-convert');
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider((path) =>
      encryptedPaths.has(path) ? { kind: 'unlocked-notebook', notebookId: 'nbEnc' } : { kind: 'plain' },
    );
  }, scaled(60_000));
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setDeviceInstallIdSource(null);
    setBridge(null);
    await host?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  /** A plain notebook, the encrypted destination's id (its key made once) and a staging folder. */
  async function setupPair() {
    n++;
    const vault = join(dir, `vault${n}`);
    const source: ConversionNotebook = { id: `nbPlain${n}`, path: join(vault, 'Plain'), isEncrypted: false };
    mkdirSync(source.path, { recursive: true });
    writeFileSync(join(source.path, '.notebookinfo'), JSON.stringify({ id: source.id }));
    await S.notesDbOpen(source.path, { allowCreate: true });
    // The back end limits how many keys a session makes: every destination shares one.
    const destId = 'nbEnc';
    if (n === 1)
      recoveryWrap = (await call('create_and_register_notebook_key', { notebookId: destId, password: 'pw' })).recovery_wrapped_key;
    const staging = join(vault, `.pvstage_Enc_${String(Date.now()).padStart(13, '0')}.tmp`);
    mkdirSync(staging);
    return { source, destId, staging };
  }

  const plainReader = (source: ConversionNotebook) =>
    new PlainNotebookReader(source, { rows: () => notesDbLoadAllMeta(source.path) }, async (row: NoteMeta) => {
      const c = await notesDbLoadNoteContent(source.path, { noteId: row.id });
      return typeof c === 'string' ? c : null;
    });

  async function planAll(source: ConversionNotebook): Promise<NotePlan[]> {
    const reader = plainReader(source);
    const { notes, issues } = await reader.inventoryNotes();
    expect(issues).toEqual([]);
    const planned = await planNotes(reader, notes);
    expect(planned.issues).toEqual([]);
    return planned.plans;
  }

  it(
    'a plain note with two images, a history file and a folio decrypts with the new key and lists only the allowed layout',
    async () => {
      const { source, destId, staging } = await setupPair();
      const made = await createNote(source, 'Trip');
      mkdirSync(join(made.path, 'resources', 'Trips'), { recursive: true });
      writeFileSync(join(made.path, 'resources', 'a.png'), PNG);
      writeFileSync(join(made.path, 'resources', 'Trips', 'b.png'), Buffer.concat([PNG, Buffer.from('b')]));
      const body = '<p>x</p><img src="resources/a.png"><img src="resources/Trips/b.png">';
      const row = (await notesDbLoadAllMeta(source.path))[0]!;
      await notesDbUpsertNote(source.path, {
        row: {
          id: made.id,
          title: 'Trip',
          content: body,
          tags: '[]',
          theme: 'default',
          is_pinned: false,
          folio_id: null,
          sort_order: null,
          thumbnail_src: 'resources/Trips/b.png',
          created_at: row.created_at,
          updated_at: row.updated_at,
          shard_num: made.shardNum,
        },
      });
      mkdirSync(join(made.path, '._history'));
      writeFileSync(join(made.path, '._history', '20240301T093000.html'), '<p>old</p><img src="resources/a.png">');
      await notesDbUpsertFolio(source.path, {
        row: {
          id: 'f1',
          notebook_id: source.id,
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
          created_at: new Date().toISOString(),
          updated_at: new Date().toISOString(),
        } as never,
      });

      const plans = await planAll(source);
      const folios = await notesDbLoadFolios(source.path);
      const beats: number[] = [];
      const writer = new EncryptedNotebookWriter({
        direction: 'setup',
        source,
        destination: { id: destId, stagingPath: staging, fileExtension: EXT },
        folios,
        heartbeat: async () => void beats.push(1),
      });
      const result = await writer.write(plans);

      const files = filesBelow(staging);
      expect(files.filter((f) => !isAllowedEncryptedStagingPath(f, EXT, 'setup'))).toEqual([]);
      expect(files.filter((f) => f.includes('/res_0001/'))).toHaveLength(2);
      expect(beats.length).toBeGreaterThan(0);
      const destFolder = join(staging, plans[0]!.relFolder);
      const [written] = result.notes;
      const resources = JSON.parse(written!.encryptedResources!) as { id: string; name: string; folder?: string }[];
      expect(resources.map((r) => [r.name, r.folder ?? '/']).sort()).toEqual([
        ['a.png', '/'],
        ['b.png', '/Trips'],
      ]);
      for (const r of resources) {
        const out = await call('decrypt_resource_v2', {
          resourcePath: join(destFolder, '._data', 'res_0001', r.id + EXT),
          notebookId: destId,
        });
        const expected = r.name === 'a.png' ? PNG : Buffer.concat([PNG, Buffer.from('b')]);
        expect(Buffer.from(out.bytes_base64, 'base64').equals(expected)).toBe(true);
      }
      expect(await readEncryptedNoteContent(destFolder, destId, EXT)).toBe(body);
      const [history] = files.filter((f) => f.includes('._history/'));
      expect(await readHistoryBody(join(staging, history!), destId)).toBe('<p>old</p><img src="resources/a.png">');
      expect(result.uncarriedHistoryCount).toBe(0);
      const b = resources.find((r) => r.name === 'b.png')!;
      expect(written!.setupThumbnail).toEqual({ resourceId: b.id, mime: 'image/png' });
      const patch = result.folioPatches[0]!;
      expect(
        await call('decrypt_note_data', {
          blob: { nonce: patch.set.encrypted_name_nonce as string, ciphertext: patch.set.encrypted_name_ciphertext as string },
          notebookId: destId,
        }),
      ).toBe('Travel');

      // The patch built against the real database of the source.
      const probe = await notesDbPreservationProbe({ notebook_path: source.path, notebook_id: source.id, encrypted: false });
      // Every table and column of a database the program made is known to the rules.
      expect(preflightIssues('setup', probe)).toEqual([]);
      const ops = buildDbPatch({
        direction: 'setup',
        probe,
        sourceId: source.id,
        destinationId: destId,
        sourcePath: source.path,
        destinationPath: join(dir, 'Enc'),
        notes: result.notes,
        folioPatches: result.folioPatches,
      });
      expect(ops.map((o) => o.kind)).toEqual(
        [
          'PurgeTrashedNotes',
          'SetColumnAll',
          'SetColumnAll',
          'SetColumnAll',
          'SetColumnAll',
          'SetColumnAll',
          'UpdateCell',
          'UpdateCell',
          'UpdateCell',
          'UpdateRow',
          'RemapValues',
          'PatchFolio',
          'RemapValues',
          'RemapPrefix',
          'RemapValues',
          'RemapPrefix',
          'RemapPrefix',
          'UpsertRow',
          'DeleteRows',
        ].filter(
          (k) =>
            k !== 'RemapPrefix' || probe.schema.tables.some((t) => t.name === 'note_custom_order' || t.name === 'migration_excluded_notes'),
        ),
      );
      expect(ops).toContainEqual({
        kind: 'UpdateRow',
        table: 'notes',
        keyColumn: 'id',
        keyValue: made.id,
        set: { thumbnail_resource_id: b.id, thumbnail_mime: 'image/png', thumbnail_explicit: 1, thumbnail_src: null },
      });
    },
    scaled(120_000),
  );

  it.each([
    { direction: 'remove' as const, nulls: 4, thumbRows: 0 },
    { direction: 'rebuild' as const, nulls: 0, thumbRows: 1 },
  ])(
    'the $direction patch of a real database nulls $nulls thumbnail columns and updates $thumbRows thumbnail rows',
    async ({ direction, nulls, thumbRows }) => {
      const { source } = await setupPair();
      await createNote(source, 'One');
      const probe = await notesDbPreservationProbe({ notebook_path: source.path, notebook_id: source.id, encrypted: false });
      const note = {
        noteId: 'n1',
        content: '',
        encryptedResources: null,
        encryptedResourceFolders: null,
        resourceIdMap: { old: 'new' },
        thumbnail: { src: null, resourceId: 'old', mime: 'image/png', explicit: 1 },
      };
      const ops = buildDbPatch({
        direction,
        probe,
        sourceId: source.id,
        destinationId: 'd',
        sourcePath: source.path,
        destinationPath: '/v/D',
        notes: [note],
        folioPatches: [],
      });
      expect(ops.filter((o) => o.kind === 'SetColumnAll' && o.column.startsWith('thumbnail_'))).toHaveLength(nulls);
      expect(ops.filter((o) => o.kind === 'UpdateRow')).toHaveLength(thumbRows);
      expect(ops).toContainEqual({ kind: 'RemapValues', table: 'folios', column: 'notebook_id', map: { [source.id]: 'd' } });
      expect(ops).toContainEqual({
        kind: 'DeleteRows',
        table: 'meta',
        column: 'key',
        values: ['resource_folder_dedup_done', 'preservation_source_v1'],
      });
      // Nothing for what the source lacks.
      const bare = buildDbPatch({
        direction,
        probe: { ...probe, schema: { ...probe.schema, tables: probe.schema.tables.filter((t) => t.name === 'meta') } },
        sourceId: source.id,
        destinationId: 'd',
        sourcePath: source.path,
        destinationPath: '/v/D',
        notes: [note],
        folioPatches: [{ id: 'f', set: {} }],
      });
      expect(bare.map((o) => o.kind)).toEqual(['UpsertRow', 'DeleteRows']);
    },
    scaled(60_000),
  );

  it(
    'a note with 12,000 resources fills res_0001 to res_0003 with 5,000, 5,000 and 2,000',
    async () => {
      const { source, destId, staging } = await setupPair();
      const made = await createNote(source, 'Many');
      const res = join(made.path, 'resources');
      for (let i = 0; i < 12_000; i++) writeFileSync(join(res, `f${i}.txt`), `${i}`);
      const plans = await planAll(source);
      expect(plans[0]!.resources).toHaveLength(12_000);
      await new EncryptedNotebookWriter({
        direction: 'setup',
        source,
        destination: { id: destId, stagingPath: staging, fileExtension: EXT },
      }).write(plans);
      const data = join(staging, plans[0]!.relFolder, '._data');
      expect(
        ['res_0001', 'res_0002', 'res_0003', 'res_0004'].map((s) =>
          readdirSync(data).includes(s) ? readdirSync(join(data, s)).length : 0,
        ),
      ).toEqual([5000, 5000, 2000, 0]);
    },
    scaled(600_000),
  );

  it(
    'an encrypted note read for "remove" rescues only the intact orphan its body names and decrypts into resources/',
    async () => {
      const { destId: keyId } = await setupPair();
      const source: ConversionNotebook = { id: keyId, path: join(dir, `vault${n}`, 'Enc'), isEncrypted: true, fileExtension: EXT };
      mkdirSync(source.path, { recursive: true });
      writeFileSync(
        join(source.path, '.notebookinfo'),
        JSON.stringify({ id: keyId, encryption: { recovery_wrapped_key: recoveryWrap, file_extension: EXT } }),
      );
      encryptedPaths.add(source.path);
      await S.notesDbOpenForNotebook(source.path, keyId, undefined, { allowCreate: true });
      const made = await createNote(source, 'Secret');
      const shard = join(made.path, '._data', 'res_0001');
      mkdirSync(shard, { recursive: true });
      const put = (id: string, name: string, bytes: Buffer) =>
        call('encrypt_resource_to_v2', {
          destPath: join(shard, id + EXT),
          bytesBase64: bytes.toString('base64'),
          mimeType: 'image/png',
          originalName: name,
          notebookId: keyId,
        });
      await put('listed01', 'a.png', PNG);
      await put('orphan01', 'lost.png', Buffer.concat([PNG, Buffer.from('o')]));
      await put('orphan02', 'stray.png', PNG);
      writeFileSync(join(shard, 'broken01' + EXT), 'not a resource');
      const now = new Date().toISOString();
      await saveEncryptedNoteResources(
        made.path,
        [{ id: 'listed01', name: 'a.png', mimeType: 'image/png', size: PNG.length, createdAt: now, updatedAt: now, resShardNum: 1 }],
        [],
        EXT,
        keyId,
      );
      const body = `<img src="resources/a.png"><img src="orphan01${EXT}"><img src="broken01${EXT}">`;
      const row = (await notesDbLoadAllMeta(source.path))[0]!;
      await notesDbUpsertNote(source.path, {
        row: madeNoteRow(made, row, 'Secret', body),
      });

      const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
      const reader = new EncryptedNotebookReader(source, 'remove', { rows: () => notesDbLoadAllMeta(source.path) });
      const { plans, issues } = await planNotes(reader, (await reader.inventoryNotes()).notes);
      const warned = warn.mock.calls.map((c) => c[0]);
      warn.mockRestore();
      expect(warned).toEqual([`[planRebuildNote] 孤児ファイルの構造が不正なため救済しない note=${made.id} id=broken01`]);
      expect(plans[0]!.resources.map((r) => r.name).sort()).toEqual(['a.png', 'lost.png']);
      expect(issues.filter((i) => i.kind === 'unresolved-ref').map((i) => i.detail)).toEqual([`broken01${EXT}`]);
      expect(plans[0]!.orphans.map((o) => o.relPath).sort()).toEqual([`._data/res_0001/broken01${EXT}`, `._data/res_0001/orphan02${EXT}`]);

      const staging = join(dir, `vault${n}`, `.pvstage_Plain_${String(Date.now()).padStart(13, '0')}.tmp`);
      mkdirSync(staging);
      const result = await new PlainNotebookWriter({
        direction: 'remove',
        source,
        destination: { id: 'nbPlainOut', stagingPath: staging },
      }).write(plans);
      const folder = join(staging, plans[0]!.relFolder);
      expect(readFileSync(join(folder, 'resources', 'a.png')).equals(PNG)).toBe(true);
      expect(readFileSync(join(folder, 'resources', 'lost.png')).equals(Buffer.concat([PNG, Buffer.from('o')]))).toBe(true);
      expect(result.notes[0]!.content).toBe(`<img src="resources/a.png"><img src="resources/lost.png"><img src="broken01${EXT}">`);
      expect(readFileSync(join(folder, '._data', 'note.note'), 'utf8').endsWith(result.notes[0]!.content)).toBe(true);
    },
    scaled(120_000),
  );

  it(
    "a document left in a note's ._data asks consent and is not carried; a database conflict copy and a settings file from its backup block",
    async () => {
      const { source, destId, staging } = await setupPair();
      const made = await createNote(source, 'Doc');
      writeFileSync(join(made.path, '._data', 'report.docx'), 'doc');
      writeFileSync(join(made.path, 'Thumbs.db'), '');
      writeFileSync(join(source.path, 'notes (1).db'), '');
      rmSync(join(source.path, '.notebookinfo'));
      writeFileSync(join(source.path, '.notebookinfo.bak'), JSON.stringify({ id: source.id }));
      const reader = plainReader(source);
      const root = await reader.inventoryNotebookRoot();
      expect(root.issues.map((i) => [i.kind, i.target, i.detail])).toEqual([
        ['unmerged-conflict-db', 'notes (1).db', undefined],
        ['notebookinfo-unreadable', '.notebookinfo', 'fromBackup'],
      ]);
      const { plans, issues } = await planNotes(reader, (await reader.inventoryNotes()).notes);
      const rel = plans[0]!.relFolder;
      expect(issues.map((i) => `${i.kind} ${i.severity} ${i.target}`).sort()).toEqual([
        `unknown-file gate ${rel}/._data/report.docx`,
        `unknown-file gate ${rel}/Thumbs.db`,
      ]);
      expect(issues.map((i) => isSilentUnknownName(i.target))).toEqual(issues.map((i) => i.target.endsWith('Thumbs.db')));
      await new EncryptedNotebookWriter({
        direction: 'setup',
        source,
        destination: { id: destId, stagingPath: staging, fileExtension: EXT },
      }).write(plans);
      expect(filesBelow(staging).filter((f) => /report|thumbs/i.test(f))).toEqual([]);
    },
    scaled(60_000),
  );
});
