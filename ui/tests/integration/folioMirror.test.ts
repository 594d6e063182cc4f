// The folio and facet mirror files on the real back end (`quillmar --serve`): restores on
// selection, convergence between two copies of a notebook standing for two devices, the
// conflict copies of both files, and the bytes on disk.

import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  notesDbLoadFacetDefinitions,
  notesDbLoadFolios,
  notesDbSetFolioTrashedAt,
  notesDbUpdateFolioValues,
  notesDbUpsertFacetDefinition,
  notesDbUpsertFolioPreservingTrashState,
  notesDbUpsertNote,
} from '../../client/commands';
import { notesDbDeleteFolios, notesDbSetNoteTrashed } from '../../client/commandWrappers';
import { call } from '../../client/invoke';
import type { FolioRow, FolioRowInput } from '../../client/records';
import * as S from '../../client/sessions';
import { followSelection } from '../../frame/layout/mainJoins';
import type { AppStore } from '../../state/store';
import * as M from '../../storage/folioMirror';
import { folioToRow, type Folio } from '../../storage/folioRows';
import { openKeyedNotebook } from '../encryptedFixture';
import { manualClock } from '../manualClock';
import { id8, seedNotebook } from '../noteSeed';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { serveVaultStores } from '../vaultStores';
import { POLL } from '../timeouts';

const plain = { overrideKey: 'plain' } as const;
const T0 = '2026-01-01T00:00:00.000Z';
const T1 = '2026-02-01T00:00:00.000Z';
const NB = 'NBMIRROR';
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

function folioRow(id: string, fields: Partial<FolioRowInput> = {}): FolioRowInput {
  return {
    id,
    notebook_id: NB,
    name: id.toUpperCase(),
    parent_id: null,
    emoji: null,
    color: null,
    pinned_note_ids: null,
    encrypted_name_nonce: null,
    encrypted_name_ciphertext: null,
    encrypted_emoji_nonce: null,
    encrypted_emoji_ciphertext: null,
    sort_order: 0,
    created_at: T0,
    updated_at: T0,
    view_mode: null,
    sort_mode: null,
    trashed_at: null,
    ...fields,
  };
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('folio and facet mirrors through quillmar --serve', () => {
  const served = serveVaultStores('quillmar-foliomirror-');
  let count = 0;
  let warn: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    M.resetFolioMirrorState();
    warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    warn.mockRestore();
    S.setSessionClock(null);
  });

  /** A plain notebook folder with its database, notes and folios, in a vault of its own. */
  async function notebookWith(folios: FolioRowInput[], notes = 1): Promise<string> {
    const vault = join(served.root, `v${++count}`);
    const nb = join(vault, NB);
    await seedNotebook(nb, notes);
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: NB, name: 'Mirror' }));
    for (const row of folios) await notesDbUpsertFolioPreservingTrashState(nb, { row }, plain);
    return nb;
  }
  /** The same notebook on a second device: a copy of the folder made while its database is closed. */
  async function secondDevice(nb: string): Promise<string> {
    await S.notesDbClose(nb);
    const other = join(served.root, `v${++count}`, NB);
    cpSync(nb, other, { recursive: true });
    return other;
  }
  /** What a sync tool does: the file of one device replaces the other's. */
  const carry = (from: string, to: string, file = '.folioindex') => writeFileSync(join(to, file), readFileSync(join(from, file)));
  const rowsOf = async (nb: string) => new Map((await notesDbLoadFolios(nb, plain)).map((r) => [r.id, r]));

  it('a database that lost every folio gets them back on selection; a parent cycle gives a root folio', async () => {
    const vault = join(served.root, `v${++count}`);
    mkdirSync(vault);
    const store: AppStore = await served.openStore(vault);
    const nb = (await store.getState().createNewNotebook('Mirror'))!;
    const info = readFileSync(join(nb.path, '.notebookinfo'));
    await seedNotebook(nb.path, 2);
    writeFileSync(join(nb.path, '.notebookinfo'), info);
    const rows = [
      folioRow('home', {
        notebook_id: nb.id,
        sort_order: 2,
        view_mode: 'grid',
        sort_mode: 'title',
        pinned_note_ids: JSON.stringify([id8(1), id8(0)]),
        color: '#112233',
        emoji: '🏠',
      }),
      folioRow('child', { notebook_id: nb.id, parent_id: 'home', sort_order: 0 }),
      folioRow('old', { notebook_id: nb.id, sort_order: 1, trashed_at: 1_700_000_000_123 }),
      folioRow('x', { notebook_id: nb.id, parent_id: 'y', sort_order: 3 }),
      folioRow('y', { notebook_id: nb.id, parent_id: 'x', sort_order: 3 }),
    ];
    for (const row of rows) await notesDbUpsertFolioPreservingTrashState(nb.path, { row }, plain);
    await M.syncFolioMirror(nb.path, { notebookId: nb.id });
    const mirror = readFileSync(join(nb.path, '.folioindex'), 'utf8');
    const doc = JSON.parse(mirror) as { version: number; folios: Record<string, unknown>[] };
    // Two-space JSON, one entry per row in sort order then id, the fields in their fixed order.
    expect(mirror).toBe(JSON.stringify(doc, null, 2));
    expect(doc.version).toBe(1);
    expect(doc.folios.map((f) => f.id)).toEqual(['child', 'old', 'home', 'x', 'y']);
    expect(Object.keys(doc.folios[2]!)).toEqual([
      'id',
      'notebook_id',
      'name',
      'parent_id',
      'emoji',
      'color',
      'pinned_note_ids',
      'sort_order',
      'created_at',
      'updated_at',
      'view_mode',
      'sort_mode',
      'trashed_at',
    ]);
    expect(doc.folios[1]!.trashed_at).toBe(1_700_000_000_123);

    await notesDbDeleteFolios(
      nb.path,
      rows.map((r) => r.id),
      plain,
    );
    const unfollow = followSelection(store, {
      saveLastActiveNotebookId: async () => undefined,
      saveLastSessionNote: async () => undefined,
    });
    try {
      await store.getState().selectNotebook(nb.id);
      await vi.waitFor(() => expect((store.getState().folios as Folio[]).length).toBe(4), POLL);
    } finally {
      unfollow();
    }
    const back = await rowsOf(nb.path);
    expect([...back.keys()].sort()).toEqual(['child', 'home', 'old', 'x', 'y']);
    const home = back.get('home')!;
    expect([home.sort_order, home.view_mode, home.sort_mode, home.pinned_note_ids, home.color, home.emoji]).toEqual([
      2,
      'grid',
      'title',
      JSON.stringify([id8(1), id8(0)]),
      '#112233',
      '🏠',
    ]);
    expect([back.get('old')!.trashed_at, back.get('child')!.parent_id]).toEqual([1_700_000_000_123, 'home']);
    // The first of the circle comes back at the root; the other keeps it as its parent.
    expect([back.get('x')!.parent_id, back.get('y')!.parent_id]).toEqual([null, 'x']);
    expect((store.getState().trashedFolios as Folio[]).map((f) => f.id)).toEqual(['old']);
    expect((store.getState().folios as Folio[]).find((f) => f.id === 'home')!.pinnedNoteIds).toEqual([id8(1), id8(0)]);
    // The selection rewrote the mirror from the restored rows: the same text.
    await M.syncFolioMirror(nb.path, { notebookId: nb.id });
    expect(JSON.parse(readFileSync(join(nb.path, '.folioindex'), 'utf8')).folios).toEqual(
      doc.folios.map((f) => (f.id === 'x' ? { ...f, parent_id: null } : f)),
    );
  });

  it('two devices converge: the greater name on equal times, trashed over untrashed, a newer restore over an older mirror', async () => {
    const a = await notebookWith([folioRow('f'), folioRow('g'), folioRow('h', { trashed_at: 5_000 })]);
    const b = await secondDevice(a);
    const values = (name: string, trashedAt: number | null, updatedAt = T1) => ({
      name,
      parentId: null,
      emoji: null,
      color: null,
      sortOrder: 0,
      encryptedNameNonce: null,
      encryptedNameCiphertext: null,
      encryptedEmojiNonce: null,
      encryptedEmojiCiphertext: null,
      updatedAt,
      trashedAt,
    });
    // Both renamed f at the same stored time; a trashed g keeping its time; a restored h.
    await notesDbUpdateFolioValues(a, { folioId: 'f', ...values('Alpha', null) }, plain);
    await notesDbUpdateFolioValues(b, { folioId: 'f', ...values('Zeta', null) }, plain);
    await notesDbUpdateFolioValues(a, { folioId: 'g', ...values('G', 9_000, T0) }, plain);
    expect(await notesDbSetFolioTrashedAt(a, { id: 'h', trashedAt: null }, plain)).toBe(1);
    await M.syncFolioMirror(a, { notebookId: NB });
    await M.syncFolioMirror(b, { notebookId: NB });
    const fromA = readFileSync(join(a, '.folioindex'));
    carry(b, a);
    writeFileSync(join(b, '.folioindex'), fromA);

    expect(await M.applyFolioValueLwwFromMirror(a, NB)).toBe(1);
    expect(await M.applyFolioValueLwwFromMirror(b, NB)).toBe(2);
    for (const nb of [a, b]) {
      const rows = await rowsOf(nb);
      expect([rows.get('f')!.name, rows.get('f')!.updated_at], nb).toEqual(['Zeta', T1]);
      expect(rows.get('g')!.trashed_at, nb).toBe(9_000);
      expect(rows.get('h')!.trashed_at, nb).toBeNull();
    }
    // Settled: the same mirrors change nothing more, and both write the same text.
    expect(await M.applyFolioValueLwwFromMirror(a, NB)).toBe(0);
    await M.syncFolioMirror(a, { notebookId: NB });
    await M.syncFolioMirror(b, { notebookId: NB });
    expect(readFileSync(join(a, '.folioindex'), 'utf8')).toBe(readFileSync(join(b, '.folioindex'), 'utf8'));
  });

  it('a conflict copy brings back the folio a note names with its missing parent, not an unnamed one; the copy stays', async () => {
    const nb = await notebookWith([folioRow('k')], 2);
    await notesDbUpsertNote(
      nb,
      {
        row: {
          id: id8(1),
          title: 't',
          content: '<p>x</p>',
          tags: '[]',
          theme: '',
          is_pinned: false,
          folio_id: null,
          sort_order: null,
          thumbnail_src: null,
          created_at: 1,
          updated_at: 2,
          member_folio_ids: '["f","r"]',
        },
      },
      plain,
    );
    await notesDbSetNoteTrashed(nb, id8(1), 1_000, null, plain);
    const copy = '.folioindex (1)';
    const entry = (id: string, parent: string | null, notebookId = NB) => ({
      id,
      notebook_id: notebookId,
      name: id.toUpperCase(),
      parent_id: parent,
      sort_order: 1,
      created_at: T0,
      updated_at: T0,
      trashed_at: null,
    });
    writeFileSync(
      join(nb, copy),
      JSON.stringify(
        {
          version: 2,
          folios: [entry('f', 'p'), entry('g', null), entry('p', null), entry('q', null, 'OTHER'), entry('r', 's'), entry('s', 'r')],
        },
        null,
        2,
      ),
    );
    writeFileSync(join(nb, '.folioindex (2)'), JSON.stringify({ version: 3, folios: [entry('g', 'p')] }));

    const clock = manualClock(50_000_000);
    S.setSessionClock(clock);
    expect((await M.addReferencedFoliosFromMirrorConflictCopies(nb, NB)).sort()).toEqual(['f', 'p', 'r', 's']);
    const rows = await rowsOf(nb);
    expect([...rows.keys()].sort()).toEqual(['f', 'k', 'p', 'r', 's']);
    // A circle of parents is broken at the first folio written.
    expect(['f', 'p', 'r', 's'].map((id) => rows.get(id)!.parent_id)).toEqual(['p', null, null, 'r']);
    expect(existsSync(join(nb, copy))).toBe(true);
    expect((JSON.parse(readFileSync(join(nb, '.folioindex'), 'utf8')).folios as { id: string }[]).map((f) => f.id).sort()).toEqual([
      'f',
      'k',
      'p',
      'r',
      's',
    ]);

    // One pass per five minutes: folios lost again meanwhile wait for the next one.
    await notesDbDeleteFolios(nb, ['f', 'p', 'r', 's'], plain);
    await clock.advance(299_999);
    expect(await M.addReferencedFoliosFromMirrorConflictCopies(nb, NB)).toEqual([]);
    await clock.advance(1);
    // The rewritten `.folioindex` is read first: there r is a root, so s is no ancestor of a named folio.
    expect((await M.addReferencedFoliosFromMirrorConflictCopies(nb, NB)).sort()).toEqual(['f', 'p', 'r']);
  });

  it('facet options: one only in `.facetindex` and unused stays out, the same in a conflict copy comes in and the copy goes to `.trash`', async () => {
    const nb = await notebookWith([]);
    const vault = join(nb, '..');
    const def = { id: 'c1', notebook_id: NB, name: 'Colour', options: '["red"]', sort_order: 0, created_at: T0, updated_at: T0 };
    await notesDbUpsertFacetDefinition(nb, { row: def }, plain);
    const facet = (options: string[]) => ({ id: 'c1', name: 'Colour', options, sortOrder: 0, createdAt: T0, updatedAt: T0 });
    writeFileSync(join(nb, '.facetindex'), JSON.stringify({ version: 1, facets: [facet(['red', 'blue'])] }, null, 2));
    const clock = manualClock(60_000_000);
    S.setSessionClock(clock);
    expect(await M.absorbFacetDefinitionsFromMirror(nb, NB)).toBe(0);
    expect((await notesDbLoadFacetDefinitions(nb, plain))[0]!.options).toBe('["red"]');

    const copy = '.facetindex (2)';
    writeFileSync(join(nb, copy), JSON.stringify({ version: 1, facets: [facet(['red', 'green'])] }, null, 2));
    await clock.advance(300_000);
    expect(await M.absorbFacetDefinitionsFromMirror(nb, NB)).toBe(1);
    const row = (await notesDbLoadFacetDefinitions(nb, plain))[0]!;
    expect([row.options, row.updated_at]).toEqual(['["red","green"]', new Date(clock.now()).toISOString()]);
    expect(existsSync(join(nb, copy))).toBe(false);
    expect(readdirSync(join(vault, '.trash'))).toEqual([`conflict_${clock.now()}_${copy}`]);
    // An option from a copy rewrote the mirror from the database.
    expect(readJson(join(nb, '.facetindex'))).toEqual({ version: 1, facets: [{ ...facet(['red', 'green']), updatedAt: row.updated_at }] });

    // A definition only in a copy comes in when a note (here one in the trash) uses it, after
    // the rows; one that no note uses stays out, and so its copy stays.
    await notesDbUpsertNote(
      nb,
      {
        row: {
          id: id8(5),
          title: 't',
          content: '<p>x</p>',
          tags: '[]',
          theme: '',
          is_pinned: false,
          folio_id: null,
          sort_order: null,
          thumbnail_src: null,
          created_at: 1,
          updated_at: 2,
          facet_values: '{"used":"hi"}',
        },
      },
      plain,
    );
    await notesDbSetNoteTrashed(nb, id8(5), 1_000, null, plain);
    const other = (id: string) => ({ id, name: id, options: ['hi', 'lo'], sortOrder: 9, createdAt: T0, updatedAt: T0 });
    writeFileSync(join(nb, '.facetindex 3'), JSON.stringify({ version: 1, facets: [other('unused'), other('used')] }));
    expect(await M.absorbFacetDefinitionsFromMirror(nb, NB)).toBe(0);
    await clock.advance(300_000);
    expect(await M.absorbFacetDefinitionsFromMirror(nb, NB)).toBe(1);
    expect((await notesDbLoadFacetDefinitions(nb, plain)).map((r) => [r.id, r.options, r.sort_order])).toEqual([
      ['c1', '["red","green"]', 0],
      ['used', '["hi","lo"]', 1],
    ]);
    expect(existsSync(join(nb, '.facetindex 3'))).toBe(true);
  });

  it('facet definitions of an older settings file move into the database once, the sealed list first', async () => {
    const nb = await notebookWith([]);
    const defs = [{ id: 'a', name: 'A', options: ['x'] }, { id: '' }, { name: 'no id' }, { id: 'b', name: 'B', options: 'bad' }];
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: NB, name: 'Mirror', facetDefinitions: defs }));
    S.setSessionClock(manualClock(70_000_000));
    expect(await M.bootstrapFacetDefinitionsFromNotebookInfo(nb, NB, false)).toBe(2);
    const now = new Date(70_000_000).toISOString();
    expect(await notesDbLoadFacetDefinitions(nb, plain)).toEqual([
      { id: 'a', notebook_id: NB, name: 'A', options: '["x"]', sort_order: 0, created_at: now, updated_at: now },
      { id: 'b', notebook_id: NB, name: 'B', options: '[]', sort_order: 3, created_at: now, updated_at: now },
    ]);
    expect((readJson(join(nb, '.facetindex')).facets as { id: string }[]).map((f) => f.id)).toEqual(['a', 'b']);
    expect(await M.bootstrapFacetDefinitionsFromNotebookInfo(nb, NB, false)).toBe(0);

    const enc = join(served.root, `v${++count}`, 'ENC00002');
    mkdirSync(enc, { recursive: true });
    await openKeyedNotebook(enc, 'ENC00002', '.qmx');
    const info = readJson(join(enc, '.notebookinfo')) as { encryption: Record<string, unknown> };
    info.encryption.encrypted_facet_definitions = await call('encrypt_note_data', {
      plaintext: JSON.stringify([{ id: 's', name: 'Sealed', options: ['p'] }]),
      notebookId: 'ENC00002',
    });
    writeFileSync(join(enc, '.notebookinfo'), JSON.stringify({ ...info, facetDefinitions: defs }));
    expect(await M.bootstrapFacetDefinitionsFromNotebookInfo(enc, 'ENC00002', true)).toBe(1);
    expect((await notesDbLoadFacetDefinitions(enc, { overrideNotebookId: 'ENC00002' })).map((r) => r.name)).toEqual(['Sealed']);
    expect(readFileSync(join(enc, '.facetindex'), 'utf8')).not.toContain('Sealed');
  });

  it('an unchanged rewrite touches neither `.folioindex` nor its `.bak`', async () => {
    const nb = await notebookWith([folioRow('f')]);
    const stamp = (file: string) => {
      const st = statSync(join(nb, file), { bigint: true });
      return `${st.ino}:${st.mtimeNs}`;
    };
    await M.syncFolioMirror(nb, { notebookId: NB });
    expect(existsSync(join(nb, '.folioindex.bak'))).toBe(false);
    const first = readFileSync(join(nb, '.folioindex'), 'utf8');
    await notesDbUpsertFolioPreservingTrashState(nb, { row: folioRow('f', { name: 'Renamed' }) }, plain);
    await M.syncFolioMirror(nb, { notebookId: NB });
    expect(readFileSync(join(nb, '.folioindex.bak'), 'utf8')).toBe(first);
    const before = [stamp('.folioindex'), stamp('.folioindex.bak')];
    await M.syncFolioMirror(nb, { notebookId: NB });
    await M.syncFolioMirror(nb, { notebookId: NB, preloadedRows: (await notesDbLoadFolios(nb, plain)) as FolioRow[] });
    expect([stamp('.folioindex'), stamp('.folioindex.bak')]).toEqual(before);
    expect(readdirSync(nb).filter((n) => n.endsWith('.tmp'))).toEqual([]);
  });

  it('an encrypted notebook keeps its mirrors sealed, restores from them, and writes no plain name', async () => {
    const nb = join(served.root, `v${++count}`, 'ENC00001');
    mkdirSync(nb, { recursive: true });
    await openKeyedNotebook(nb, 'ENC00001', '.qmx');
    const key = { overrideNotebookId: 'ENC00001' };
    const folio: Folio = {
      id: 'sec',
      notebookId: 'ENC00001',
      name: 'Secret plans',
      parentId: null,
      emoji: '🔒',
      createdAt: T0,
      updatedAt: T0,
      viewMode: 'list',
    };
    await notesDbUpsertFolioPreservingTrashState(nb, { row: await folioToRow(folio, true) }, key);
    await notesDbUpsertFacetDefinition(
      nb,
      { row: { id: 'c1', notebook_id: 'ENC00001', name: 'Hidden facet', options: '["x"]', sort_order: 0, created_at: T0, updated_at: T0 } },
      key,
    );
    await M.syncFolioMirror(nb, { notebookId: 'ENC00001' });
    await M.syncFacetMirror(nb, { notebookId: 'ENC00001' });
    const info = readJson(join(nb, '.notebookinfo')) as { encryption: { recovery_wrapped_key: unknown } };
    for (const file of ['.folioindex', '.facetindex']) {
      const text = readFileSync(join(nb, file), 'utf8');
      expect(text).not.toMatch(/Secret|Hidden|🔒/u);
      const env = JSON.parse(text) as Record<string, unknown>;
      expect(Object.keys(env)).toEqual(['nonce', 'ciphertext', 'recovery_key_backup']);
      expect(env.recovery_key_backup).toEqual({
        v: 1,
        notebook_id: 'ENC00001',
        recovery_wrapped_key: info.encryption.recovery_wrapped_key,
      });
    }
    // A plain file of the same text, as an older version may have left it, is sealed on the next write.
    const plainText = await call('decrypt_note_data', {
      blob: JSON.parse(readFileSync(join(nb, '.folioindex'), 'utf8')) as { nonce: string; ciphertext: string },
      notebookId: 'ENC00001',
    });
    writeFileSync(join(nb, '.folioindex'), plainText);
    await M.syncFolioMirror(nb, { notebookId: 'ENC00001' });
    expect(readFileSync(join(nb, '.folioindex'), 'utf8')).not.toContain('Secret');
    expect(existsSync(join(nb, '.folioindex.bak'))).toBe(false);
    // Without a notebook id nothing is written; with it the envelope's other keys stay.
    writeFileSync(join(nb, '.folioindex'), JSON.stringify({ ...readJson(join(nb, '.folioindex')), device: 'other' }));
    const sealed = readFileSync(join(nb, '.folioindex'), 'utf8');
    await notesDbUpsertFolioPreservingTrashState(nb, { row: await folioToRow({ ...folio, name: 'Other' }, true) }, key);
    await M.syncFolioMirror(nb, {});
    expect(readFileSync(join(nb, '.folioindex'), 'utf8')).toBe(sealed);
    await M.syncFolioMirror(nb, { notebookId: 'ENC00001' });
    expect(readJson(join(nb, '.folioindex')).device).toBe('other');
    expect(readFileSync(join(nb, '.folioindex.bak'), 'utf8')).toBe(sealed);

    await notesDbDeleteFolios(nb, ['sec'], key);
    expect(await M.reconcileFoliosFromMirror(nb, 'ENC00001')).toEqual(['sec']);
    const row = (await notesDbLoadFolios(nb, key))[0]!;
    expect([row.name, row.emoji, row.view_mode]).toEqual(['', null, 'list']);
    expect(
      await call('decrypt_note_data', {
        blob: { nonce: row.encrypted_name_nonce!, ciphertext: row.encrypted_name_ciphertext! },
        notebookId: 'ENC00001',
      }),
    ).toBe('Other');
  });
});
