// Reconciles from the mirror files into a real notebook database through `quillmar --serve`,
// and the absorption of `.metaindex` conflict copies; the interface's clock is manual.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../../client/bridge';
import {
  grantFsScope,
  notesDbBulkInsert,
  notesDbLoadCustomOrder,
  notesDbSaveCustomOrder,
  notesDbLoadFolios,
  notesDbLoadNoteMeta,
  notesDbUpsertFolio,
} from '../../client/commands';
import { MirrorDeferredError } from '../../client/indexFiles';
import * as M from '../../client/mirrorReconcile';
import { createMirrorReconciles } from '../../storage/mirrorRuns';
import { checkMirrorDrift } from '../../client/mirrorDrift';
import { recordOrderIndexScope } from '../../client/indexFiles';
import type { NoteRow } from '../../client/records';
import * as S from '../../client/sessions';
import { manualClock, type ManualClock } from '../manualClock';
import { editInfoFile } from '../notebookInfoFile';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

const doc = (items: string, list: unknown[]) => JSON.stringify({ version: 1, [items]: list }, null, 2);
const row = (id: string, title: string): NoteRow => ({
  id,
  title,
  content: '<p>x</p>',
  tags: '[]',
  theme: '',
  is_pinned: false,
  folio_id: null,
  sort_order: null,
  thumbnail_src: null,
  created_at: 1,
  updated_at: 2,
});

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'reconciles from mirror files through quillmar --serve',
  () => {
    let host: ServeHandle;
    let clock: ManualClock;
    const vault = mkdtempSync(join(tmpdir(), 'quillmar-reconcile-'));
    let count = 0;
    let warn: ReturnType<typeof vi.spyOn>;

    beforeAll(async () => {
      host = await startServe({ barePages: ['index.html'] });
      setBridge(await host.connect('/'));
      S.installNotesDbSessions();
      S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
      await grantFsScope({ path: vault });
      M.setNotebookInfoEditor(editInfoFile);
    });
    afterAll(async () => {
      M.setNotebookInfoEditor(null);
      S.setSessionClock(null);
      setBridge(null);
      await host?.stop();
      rmSync(vault, { recursive: true, force: true });
    });
    beforeEach(() => {
      clock = manualClock(7_000_000);
      S.setSessionClock(clock);
      warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    });
    afterEach(() => warn.mockRestore());

    async function notebook(notes: NoteRow[]): Promise<string> {
      const nb = join(vault, `nb${++count}`);
      mkdirSync(nb);
      writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ name: 'N', pinnedNoteIds: ['n9'] }));
      await S.notesDbOpen(nb, { allowCreate: true });
      if (notes.length > 0) await notesDbBulkInsert(nb, { rows: notes });
      return nb;
    }

    it('pins reach the folios and the notebook; a pin hidden by a newer odd item does not', async () => {
      const nb = await notebook([row('n1', 'a'), row('n2', 'b'), row('n3', 'c')]);
      await notesDbUpsertFolio(nb, {
        row: {
          id: 'f1',
          notebook_id: 'nb',
          name: 'F',
          parent_id: null,
          emoji: null,
          color: null,
          pinned_note_ids: null,
          encrypted_name_nonce: null,
          encrypted_name_ciphertext: null,
          encrypted_emoji_nonce: null,
          encrypted_emoji_ciphertext: null,
          sort_order: 0,
          created_at: '2026-01-01T00:00:00.000Z',
          updated_at: '2026-01-01T00:00:00.000Z',
        },
      });
      writeFileSync(
        join(nb, '.pinindex'),
        doc('pins', [
          { scope: 'folio', folioId: 'f1', noteId: 'n1', pinned: true, changedAt: 10 },
          { scope: 'notebook', folioId: null, noteId: 'n2', pinned: true, changedAt: 11 },
          { scope: 'notebook', folioId: null, noteId: 'n9', pinned: false, changedAt: 12 },
          { scope: 'folio', folioId: 'f1', noteId: 'n3', pinned: true, changedAt: 5 },
          { scope: 'folio', folioId: 'f1', noteId: 'n3', changedAt: 6 },
        ]),
      );
      expect(await M.reconcilePinsFromIndex(nb, false, null)).toEqual({
        changedFolioPins: [{ folioId: 'f1', pinnedNoteIds: ['n1'] }],
        notebookPins: ['n2'],
        notebookEncryption: null,
      });
      expect((await notesDbLoadFolios(nb))[0].pinned_note_ids).toBe('["n1"]');
      expect(JSON.parse(readFileSync(join(nb, '.notebookinfo'), 'utf8'))).toEqual({ name: 'N', pinnedNoteIds: ['n2'] });
      // Applied once, nothing is left to change.
      expect(await M.reconcilePinsFromIndex(nb, false, null)).toBeNull();
    });

    it('orders reach the database scope by scope; an encrypted file in a plain notebook defers', async () => {
      const nb = await notebook([row('n1', 'a'), row('n2', 'b')]);
      writeFileSync(join(nb, '.orderindex'), doc('orders', [{ scope: 'nb:all', noteIds: ['n2', 'n1'], changedAt: 3 }]));
      expect(await M.reconcileOrderFromIndex(nb, false, null)).toEqual({ changedScopes: ['nb:all'] });
      expect(await notesDbLoadCustomOrder(nb, { scope: 'nb:all' })).toEqual(['n2', 'n1']);
      writeFileSync(join(nb, '.orderindex'), JSON.stringify({ nonce: 'aa', ciphertext: 'bb' }));
      await expect(M.reconcileOrderFromIndex(nb, false, null)).rejects.toBeInstanceOf(MirrorDeferredError);
    });

    it('a new conflict copy is withheld for 600,000 ms, protecting the database, then absorbed and moved to .trash', async () => {
      const nb = await notebook([row('n1', 'Old'), row('n2', 'Two')]);
      const main = doc('metas', [
        { noteId: 'n1', fields: [{ field: 'title', value: 'Main', changedAt: 100 }] },
        { noteId: 'n2', fields: [{ field: 'is_liked', value: 1, changedAt: 100 }] },
      ]);
      writeFileSync(join(nb, '.metaindex'), main);
      const copyName = '.metaindex (conflicted copy 2)';
      writeFileSync(join(nb, copyName), doc('metas', [{ noteId: 'n1', fields: [{ field: 'title', value: 'Copy', changedAt: 200 }] }]));
      writeFileSync(join(nb, '.metaindex.tmp'), 'ignored');

      const holder: M.MetaApplyHolder = {};
      expect(await M.applyMetaIndex(nb, false, null, holder)).toBe(1);
      expect(holder.held).toBe(true);
      expect((await notesDbLoadNoteMeta(nb, { noteId: 'n1' }))!.title).toBe('Old');
      expect((await notesDbLoadNoteMeta(nb, { noteId: 'n2' }))!.is_liked).toBe(true);
      expect(readFileSync(join(nb, '.metaindex'), 'utf8')).toBe(main);

      await clock.advance(599_999);
      expect(await M.applyMetaIndex(nb, false, null)).toBe(0);
      expect(existsSync(join(nb, copyName))).toBe(true);

      await clock.advance(1);
      expect(await M.applyMetaIndex(nb, false, null, holder)).toBe(1);
      expect(holder.held).toBe(false);
      expect((await notesDbLoadNoteMeta(nb, { noteId: 'n1' }))!.title).toBe('Copy');
      expect(JSON.parse(readFileSync(join(nb, '.metaindex'), 'utf8')).metas[0]).toEqual({
        noteId: 'n1',
        fields: [{ field: 'title', value: 'Copy', changedAt: 200 }],
      });
      expect(existsSync(join(nb, copyName))).toBe(false);
      expect(readdirSync(join(vault, '.trash'))).toEqual([`conflict_${clock.now()}_${copyName}`]);
      expect(readFileSync(join(vault, '.trash', `conflict_${clock.now()}_${copyName}`), 'utf8')).toContain('"Copy"');
    });

    it('the store runs skip a file as last applied or as this window wrote it, and run again when it changed', async () => {
      const nb = await notebook([row('n1', 'a'), row('n2', 'b')]);
      let bumps = 0;
      const runs = createMirrorReconciles({
        notebook: (id) => (id === 'nb' ? { path: nb, notebookId: 'nb', encrypted: false, readOnly: false, locked: false } : null),
        isCurrent: (gen) => gen === undefined || gen === 1,
        lastTypedAt: () => 0,
        applyPins: () => undefined,
        bumpExternalChange: () => void bumps++,
      });
      const order = () => notesDbLoadCustomOrder(nb, { scope: 'nb:all' });
      writeFileSync(join(nb, '.orderindex'), doc('orders', [{ scope: 'nb:all', noteIds: ['n2', 'n1'], changedAt: 3 }]));
      await runs.reconcileOrderForNotebook('nb', { gen: 2 });
      expect(await order()).toEqual([]);
      await runs.reconcileOrderForNotebook('nb');
      expect([await order(), bumps]).toEqual([['n2', 'n1'], 1]);

      // The database moves on while the file stays: nothing is applied again.
      await notesDbSaveCustomOrder(nb, { scope: 'nb:all', noteIds: ['n1'] });
      await runs.reconcileOrderForNotebook('nb');
      expect(await order()).toEqual(['n1']);
      // This window's own write is adopted without a run.
      await recordOrderIndexScope(nb, false, { scope: 'nb:all', noteIds: ['n1', 'n2'] });
      await runs.reconcileOrderForNotebook('nb');
      expect(await order()).toEqual(['n1']);
      // Another device's write is applied; `force` runs even over an applied signature.
      writeFileSync(join(nb, '.orderindex'), doc('orders', [{ scope: 'nb:all', noteIds: ['n2'], changedAt: 9_000_000 }]));
      await runs.reconcileOrderForNotebook('nb');
      expect(await order()).toEqual(['n2']);
      await notesDbSaveCustomOrder(nb, { scope: 'nb:all', noteIds: ['n1'] });
      await runs.reconcileOrderForNotebook('nb', { force: true });
      expect([await order(), bumps]).toEqual([['n2'], 3]);
      await runs.reconcileOrderForNotebook('unknown');
    });

    it('the drift check names each file holding what the database lacks', async () => {
      const nb = await notebook([row('n1', 'a')]);
      await notesDbSaveCustomOrder(nb, { scope: 'nb:all', noteIds: ['n1'] });
      writeFileSync(join(nb, '.pinindex'), doc('pins', [{ scope: 'notebook', folioId: null, noteId: 'n1', pinned: true, changedAt: 1 }]));
      writeFileSync(join(nb, '.orderindex'), doc('orders', [{ scope: 'nb:all', noteIds: ['n1'], changedAt: 1 }]));
      writeFileSync(
        join(nb, '.metaindex'),
        JSON.stringify({ version: 1, metas: [{ noteId: 'n1', fields: [{ field: 'title', value: 'a', changedAt: 1 }] }, 'odd'], later: 1 }),
      );
      const before = readdirSync(nb).sort();
      const findings = await checkMirrorDrift(nb, null, []);
      expect(findings.map((f) => [f.target, f.detail.replace(/sig=[0-9a-f]{16}$/, 'sig')])).toEqual([
        ['.pinindex', 'pending=1 sig'],
        ['.metaindex', 'unknownEntries=1 unknownTopKeys=1 sig'],
      ]);
      expect(findings[0]).toMatchObject({
        kind: 'mirror-drift',
        severity: 'gate',
        drift: { pending: 1, unknown: 0, state: 'ok', dbReadFailed: false, scopes: [] },
      });
      // In agreement with the database, a file is no finding; a newer format always is.
      expect((await checkMirrorDrift(nb, null, ['n1'])).map((f) => f.target)).toEqual(['.metaindex']);
      writeFileSync(join(nb, '.orderindex'), '{"version":3}');
      expect((await checkMirrorDrift(nb, null, ['n1'])).map((f) => f.detail.split(' ')[0])).toEqual(['state=future', 'unknownEntries=1']);
      expect(readdirSync(nb).sort()).toEqual(before);
    });

    it.each([
      ['.metaindex (1)', true],
      ['.metaindex 12', true],
      ['.METAINDEX (x)', true],
      ['.metaindex (1).tmp', false],
      ['.metaindex.conflict-local-1 (2)', false],
      ['.metaindex (a.corrupt-1)', false],
      ['.metaindex (b.cloud.c)', false],
      ['.metaindex(1)', false],
      ['.metaindex 1a', false],
    ])('conflict copy name %s: %s', (name, taken) => {
      expect(
        M.conflictCopyNames([
          { name, isDirectory: false },
          { name: `${name}`, isDirectory: true },
        ]),
      ).toEqual(taken ? [name] : []);
    });
  },
);
