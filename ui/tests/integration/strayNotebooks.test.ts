// Notebook folders that lost or damaged their settings file, on real folders through the
// real back end (`quillmar --serve`): what the scan makes of each folder, the identity check
// against live and trashed notebooks, the merge into the store, both restores and the purge.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import type { AppState } from '../../state/store';
import { loadLanguage, translate } from '../../i18n/translator';
import {
  corruptNotebookInfoOffer,
  offerCorruptNotebookInfoRestore,
  planNotebookInfoPurge,
  purgeExpiredNotebookInfoCorrupt,
  restoreCorruptNotebookInfo,
  restoreRestorableNotebook,
} from '../../vault/notebookInfoRestore';
import {
  mergeStrayScan,
  scanStrayNotebookFolders,
  scanStrayNotebooks,
  type RestorableNotebook,
  type StrayScan,
} from '../../vault/strayNotebooks';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

const DAY = 86_400_000;
const NOW = 1_800_000_000_000;

describe('the purge of damaged copies and temporary files', () => {
  const copy = (ageDays: number) => `.notebookinfo.corrupt-${NOW - ageDays * DAY}`;
  const tmp = (ageMs: number) => `.notebookinfo.n1tmp-${NOW - ageMs}-0123456789abcdef.tmp`;
  it.each([
    ['four copies younger than 30 days, readable body: only the oldest', [copy(1), copy(2), copy(3), copy(4)], true, [copy(4)]],
    ['the same with a damaged body: none', [copy(1), copy(2), copy(3), copy(4)], false, []],
    ['the 2nd and 3rd go once older than 30 days', [copy(1), copy(29), copy(31)], true, [copy(31)]],
    ['the newest stays however old', [copy(90)], true, []],
    ['a copy stamped in the future is left alone', [`.notebookinfo.corrupt-${NOW + DAY}`, copy(1), copy(2), copy(3)], true, []],
    ['temporary files: older than a day go, younger stay, whatever the body', [tmp(DAY + 1), tmp(DAY - 1), tmp(-5)], false, [tmp(DAY + 1)]],
    ['other names are never touched', ['.notebookinfo', '.notebookinfo.bak', '.notebookinfo.corrupt-x', 'notes.db'], true, []],
  ])('%s', (_name, names, readable, doomed) => {
    expect(planNotebookInfoPurge(names, NOW, readable).sort()).toEqual([...doomed].sort());
  });
});

describe('the merge into the store', () => {
  const entry = (id: string): RestorableNotebook => ({
    id,
    path: `/v/${id}`,
    sourceFile: `/v/${id}/.notebookinfo.bak`,
    sourceKind: 'bak',
    sourceHash: 'h',
    sourceModifiedAt: 1,
    encrypted: false,
    displayName: id,
    displayEmoji: null,
    noteCount: null,
    blockedReason: null,
    identityMatch: 'no-match',
  });
  const state = {
    strayNotebookFolders: [
      { id: 'S1', path: '/v/S1' },
      { id: 'S2', path: '/v/S2' },
    ],
    restorableFromBak: [entry('R1'), entry('R2')],
    restorableFromBakSig: 'R1,R2',
  };
  it.each([
    ['an unreadable vault keeps everything', { strays: [], restorable: [], undeterminedIds: [], vaultUnreadable: true }, null],
    [
      'undetermined folders keep their old entries',
      { strays: [], restorable: [entry('R3')], undeterminedIds: ['S2', 'R1'], vaultUnreadable: false },
      {
        strayNotebookFolders: [{ id: 'S2', path: '/v/S2' }],
        restorableFromBak: [entry('R1'), entry('R3')],
        restorableFromBakSig: 'R1,R3',
        restorableFromBakCount: 2,
      },
    ],
    [
      'the same lists change nothing',
      { strays: state.strayNotebookFolders, restorable: state.restorableFromBak, undeterminedIds: [], vaultUnreadable: false },
      null,
    ],
  ] as [string, StrayScan, unknown][])('%s', (_name, scan, patch) => {
    expect(mergeStrayScan(state, scan)).toEqual(patch);
  });
});

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'lost and damaged settings files through quillmar --serve',
  () => {
    let host: ServeHandle;
    const root = mkdtempSync(join(tmpdir(), 'quillmar-stray-'));
    let vaults = 0;
    const plain = (name: string, extra: Record<string, unknown> = {}) =>
      JSON.stringify({ name, emoji: '📘', noteCount: 3, ...extra }, null, 2);

    /** A vault whose folders hold the given files (content as text; a folder name ending "/" is made as a folder). */
    function vaultWith(folders: Record<string, Record<string, string>>): string {
      const v = join(root, `vault${++vaults}`);
      for (const [folder, files] of Object.entries(folders)) {
        mkdirSync(join(v, folder), { recursive: true });
        for (const [name, text] of Object.entries(files)) {
          if (name.endsWith('/')) mkdirSync(join(v, folder, name), { recursive: true });
          else writeFileSync(join(v, folder, name), text);
        }
      }
      return v;
    }

    beforeAll(async () => {
      host = await startServe({ barePages: ['index.html'] });
      setBridge(await host.connect('/'));
      await call('grant_fs_scope', { path: root });
    }, scaled(60_000));
    afterAll(async () => {
      setBridge(null);
      await host?.stop();
      rmSync(root, { recursive: true, force: true });
    });

    const copies = (n: number, text: (i: number) => string) =>
      Object.fromEntries(Array.from({ length: n }, (_, i) => [`.notebookinfo (conflict ${String(i).padStart(2, '0')})`, text(i)]));
    const enc = (salt: string) => ({ encryption: { salt, kdf: 'argon2id' }, mask_name: 'Masked', mask_emoji: '🔒' });
    // A settings file whose recovery wrap has `nonce`, and whose lineage (when `replaced`) says it replaced that wrap.
    const wrapped = (nonce: string, replaced?: string) =>
      JSON.stringify({
        mask_name: 'Wrapped',
        encryption: {
          salt: 's',
          kdf: 'argon2id',
          verify_blob: { nonce: 'v', ciphertext: 'v' },
          password_wrapped_key: { nonce: 'p', ciphertext: 'p' },
          recovery_wrapped_key: { nonce, ciphertext: `c-${nonce}` },
        },
        ...(replaced ? { keyWrapLineage: { v: 1, recovery: { cur: nonce, prev: replaced, ancestors: [replaced] } } } : {}),
      });

    it.each([
      [
        'a database and a readable backup: restorable from the backup',
        { 'notes.db': 'x', '.notebookinfo.bak': plain('Kept') },
        { restorable: { displayName: 'Kept', displayEmoji: '📘', noteCount: 3, sourceKind: 'bak', blockedReason: null } },
      ],
      ['a database and an unparsable backup: stray', { 'notes.db': 'x', '.notebookinfo.bak': '{broken' }, { stray: true }],
      [
        'two differing plain conflict copies: listed as ambiguous',
        { 'notes.db': 'x', ...copies(2, (i) => plain(`Copy ${i}`)) },
        { restorable: { blockedReason: 'ambiguous', sourceFile: null, sourceHash: null } },
      ],
      [
        'seventeen identical conflict copies: ambiguous',
        { 'notes.db': 'x', ...copies(17, () => plain('Same')) },
        { restorable: { blockedReason: 'ambiguous' } },
      ],
      [
        'sixteen identical conflict copies and the backup: the backup',
        { 'notes.db': 'x', ...copies(16, () => plain('Same')), '.notebookinfo.bak': plain('Same') },
        { restorable: { blockedReason: null, sourceKind: 'bak' } },
      ],
      [
        'plain and encrypted sources mixed: ambiguous',
        { 'notes.db': 'x', '.notebookinfo.bak': plain('P'), '.notebookinfo (conflict)': JSON.stringify(enc('s1')) },
        { restorable: { blockedReason: 'ambiguous' } },
      ],
      [
        "an encrypted copy whose lineage replaced the backup's wrap: the copy",
        { 'notes.db': 'x', '.notebookinfo.bak': wrapped('n1'), '.notebookinfo (conflict)': wrapped('n2', 'n1') },
        { restorable: { blockedReason: null, sourceKind: 'conflict-copy', displayName: 'Wrapped' } },
      ],
      [
        'encrypted copies whose wraps went apart: ambiguous',
        { 'notes.db': 'x', '.notebookinfo.bak': wrapped('n1'), '.notebookinfo (conflict)': wrapped('n2') },
        { restorable: { blockedReason: 'ambiguous' } },
      ],
      [
        'an encrypted backup shows its mask',
        { 'notes.db': 'x', '.notebookinfo.bak': JSON.stringify(enc('s9')) },
        { restorable: { encrypted: true, displayName: 'Masked', blockedReason: null } },
      ],
      [
        'a .migrating marker: neither stray nor restorable',
        { 'notes.db': 'x', '.notebookinfo.bak': plain('Moving'), '.migrating': '' },
        {},
      ],
      ['a shard folder with content only: stray', { 'shard_0001/': '', 'shard_0001/n1/': '' }, { stray: true }],
      ['an empty shard folder and a thumbs.db: nothing', { 'shard_0001/': '', 'Thumbs.db': 'x' }, {}],
      ['a sync copy of the database counts as data', { 'notes.conflict-local-1.db': 'x', 'notes (1).db': 'x' }, { stray: true }],
    ] as [string, Record<string, string>, { stray?: boolean; restorable?: Partial<RestorableNotebook> }][])(
      '%s',
      async (_name, files, want) => {
        const v = vaultWith({ LIVE0001: { '.notebookinfo': plain('Live') }, LOST0001: files });
        const scan = await scanStrayNotebookFolders(v, [{ name: 'LIVE0001', hasInfo: true }]);
        expect(scan.vaultUnreadable).toBe(false);
        expect(scan.undeterminedIds).toEqual([]);
        expect(scan.strays.map((s) => s.id)).toEqual(want.stray ? ['LOST0001'] : []);
        if (want.restorable) {
          expect(scan.restorable).toHaveLength(1);
          expect(scan.restorable[0]).toMatchObject({ id: 'LOST0001', path: join(v, 'LOST0001'), ...want.restorable });
        } else expect(scan.restorable).toEqual([]);
      },
    );

    it.each([
      [
        'whose salt matches a notebook in .trash',
        {
          LOST0001: { 'notes.db': 'x', '.notebookinfo.bak': JSON.stringify(enc('salt-A')) },
          '.trash/nb_OLD00001_1700000000000': { '.notebookinfo': JSON.stringify(enc('salt-A')) },
        },
      ],
      [
        'whose persistent id is a live notebook',
        {
          LOST0001: { 'notes.db': 'x', '.notebookinfo.bak': plain('Twin', { persistentId: 'p-1' }) },
          LIVE0002: { '.notebookinfo': plain('Live', { persistentId: 'p-1' }) },
        },
      ],
      [
        'whose folder id is a trashed notebook',
        {
          LOST0001: { 'notes.db': 'x', '.notebookinfo.bak': plain('Gone') },
          '.trash/nb_LOST0001_1700000000000': { '.notebookinfo': plain('Gone') },
        },
      ],
    ])('a candidate %s is hidden', async (_name, folders) => {
      const v = vaultWith({ LIVE0001: { '.notebookinfo': plain('Live', { persistentId: 'p-0' }) }, ...folders });
      const scan = await scanStrayNotebookFolders(v);
      expect(scan.restorable).toEqual([]);
      expect(scan.strays).toEqual([]);
    });

    it('an identity that cannot be compared marks the candidate "unknown"; a vault that cannot be listed keeps the store as it was', async () => {
      const u = vaultWith({
        LIVE0001: { '.notebookinfo': plain('Live', { persistentId: 'p-0' }) },
        LOST0001: { 'notes.db': 'x', '.notebookinfo.bak': plain('Other', { persistentId: 'p-9' }) },
      });
      expect((await scanStrayNotebookFolders(u)).restorable.map((r) => r.identityMatch)).toEqual(['no-match']);
      const v = vaultWith({
        LIVE0001: { '.notebookinfo': plain('Live') },
        LOST0001: { 'notes.db': 'x', '.notebookinfo.bak': plain('Other', { persistentId: 'p-9' }) },
      });
      expect((await scanStrayNotebookFolders(v)).restorable.map((r) => r.identityMatch)).toEqual(['unknown']);
      const store = createStore<AppState>()(
        () =>
          ({
            vaultPath: v,
            strayNotebookFolders: [],
            restorableFromBak: [],
            restorableFromBakSig: '',
            restorableFromBakCount: 0,
          }) as unknown as AppState,
      );
      await scanStrayNotebooks(v, [], store);
      expect([store.getState().restorableFromBakSig, store.getState().restorableFromBakCount]).toEqual(['LOST0001', 1]);
      rmSync(v, { recursive: true });
      await scanStrayNotebooks(v, [], store);
      expect(store.getState().restorableFromBakCount).toBe(1);
    });

    it('restores the backup byte for byte, and refuses once the folder has a body again', async () => {
      const bakText = `${plain('Back')}\n\n  `;
      const v = vaultWith({ LOST0001: { 'notes.db': 'x', '.notebookinfo.bak': bakText } });
      const [entry] = (await scanStrayNotebookFolders(v)).restorable;
      expect(await restoreRestorableNotebook(v, entry!)).toBe('restored');
      expect(readFileSync(join(v, 'LOST0001', '.notebookinfo'), 'utf8')).toBe(bakText);
      expect(await restoreRestorableNotebook(v, entry!)).toBe('changed');
      // A source that changed after the scan is not written.
      const w = vaultWith({ LOST0002: { 'notes.db': 'x', '.notebookinfo.bak': plain('One') } });
      const [stale] = (await scanStrayNotebookFolders(w)).restorable;
      writeFileSync(join(w, 'LOST0002', '.notebookinfo.bak'), plain('Two'));
      expect(await restoreRestorableNotebook(w, stale!)).toBe('changed');
      expect(existsSync(join(w, 'LOST0002', '.notebookinfo'))).toBe(false);
      expect(await restoreRestorableNotebook(w, { ...stale!, sourceFile: null })).toBe('invalid');
    });

    it('replaces a damaged body by its backup after setting the damaged bytes aside; a body a sync repaired meanwhile is left alone', async () => {
      const damaged = Buffer.from([0x7b, 0xff, 0xfe, 0x00]);
      const v = vaultWith({ NB000001: { 'notes.db': 'x', '.notebookinfo.bak': plain('Good') } });
      const folder = join(v, 'NB000001');
      writeFileSync(join(folder, '.notebookinfo'), damaged);
      const offer = await corruptNotebookInfoOffer(folder);
      expect(offer).toMatchObject({ folderPath: folder, sourceKind: 'bak', sourceFile: join(folder, '.notebookinfo.bak') });
      expect(await restoreCorruptNotebookInfo(offer, { isHeld: () => true })).toBe('held');
      expect(await restoreCorruptNotebookInfo(offer, { now: () => NOW })).toBe('restored');
      expect(readFileSync(join(folder, '.notebookinfo'), 'utf8')).toBe(plain('Good'));
      expect(readFileSync(join(folder, `.notebookinfo.corrupt-${NOW}`))).toEqual(damaged);
      expect(readdirSync(folder).filter((n) => n.includes('n1tmp'))).toEqual([]);
      // Now readable: neither an offer nor a second restore.
      expect(await corruptNotebookInfoOffer(folder)).toBeNull();
      expect(await restoreCorruptNotebookInfo(offer, { now: () => NOW + 1 })).toBe('changed');
      expect(readdirSync(folder).filter((n) => n.startsWith('.notebookinfo.corrupt-'))).toEqual([`.notebookinfo.corrupt-${NOW}`]);

      // Through the store: the error banner gets the error and its restore action.
      await loadLanguage('en');
      writeFileSync(join(folder, '.notebookinfo'), 'null');
      const store = createStore<AppState>()(
        () => ({ appLanguage: 'en', notebooks: [{ id: 'NB000001', path: folder }], error: null, errorAction: null }) as unknown as AppState,
      );
      expect(await offerCorruptNotebookInfoRestore(store as never, 'NB000001')).toBe(true);
      expect(store.getState().error).toBe(translate('en', 'notebookInfoCorrupt.save_failed'));
      expect(store.getState().errorAction).toMatchObject({
        kind: 'restoreCorruptNotebookInfo',
        notebookId: 'NB000001',
        forError: store.getState().error,
        offer: { folderPath: folder, sourceKind: 'bak' },
      });
      expect(await offerCorruptNotebookInfoRestore(store as never, 'OTHER')).toBe(false);

      // A second damage: the next free name is taken; a body repaired before the confirmation is not touched.
      writeFileSync(join(folder, '.notebookinfo'), '[1,2]');
      const again = await corruptNotebookInfoOffer(folder);
      writeFileSync(join(folder, '.notebookinfo'), plain('Synced'));
      expect(await restoreCorruptNotebookInfo(again, { now: () => NOW })).toBe('changed');
      expect(readFileSync(join(folder, '.notebookinfo'), 'utf8')).toBe(plain('Synced'));
    });

    it('purges old damaged copies of readable notebooks on load', async () => {
      const old = (days: number) => `.notebookinfo.corrupt-${NOW - days * DAY}`;
      const v = vaultWith({
        NB000001: {
          '.notebookinfo': plain('A'),
          [old(1)]: 'x',
          [old(2)]: 'x',
          [old(3)]: 'x',
          [old(4)]: 'x',
          [`.notebookinfo.n1tmp-${NOW - 2 * DAY}-00ff.tmp`]: 'x',
        },
        NB000002: { '.notebookinfo': '{damaged', [old(1)]: 'x', [old(2)]: 'x', [old(3)]: 'x', [old(4)]: 'x' },
      });
      await purgeExpiredNotebookInfoCorrupt(v, NOW);
      expect(readdirSync(join(v, 'NB000001')).sort()).toEqual(['.notebookinfo', old(1), old(2), old(3)].sort());
      expect(readdirSync(join(v, 'NB000002'))).toHaveLength(5);
    });
  },
);
