// The mirror recorders and the vault preference client against the real back end through
// `quillmar --serve`: every expectation is read back from the files on disk.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import { grantFsScope } from '../../client/commands';
import { call } from '../../client/invoke';
import * as I from '../../client/indexFiles';
import { setSessionClock } from '../../client/sessions';
import { manualClock, type ManualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

const doc = (items: string, list: unknown[], extra: Record<string, unknown> = {}) =>
  JSON.stringify({ version: 1, [items]: list, ...extra }, null, 2);
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'mirror files and vault preferences through quillmar --serve',
  () => {
    let host: ServeHandle;
    let real: HostBridge;
    let clock: ManualClock;
    /** Runs before a command is passed on: lets a test change files between a read and a write. */
    let beforeCall: ((cmd: string, args: Record<string, unknown>) => Promise<void> | void) | null = null;
    const dir = mkdtempSync(join(tmpdir(), 'quillmar-mirrors-'));
    let count = 0;
    let warn: ReturnType<typeof vi.spyOn>;

    beforeAll(async () => {
      host = await startServe({ barePages: ['index.html', 'note-window.html'] });
      real = await host.connect('/');
      setBridge({
        async invoke(cmd, args) {
          await beforeCall?.(cmd, args);
          return real.invoke(cmd, args);
        },
        listen: (e, h) => real.listen(e, h),
        emit: (e, p, t) => real.emit(e, p, t),
      });
      await grantFsScope({ path: dir });
    });
    afterAll(async () => {
      setSessionClock(null);
      setBridge(null);
      await host?.stop();
      rmSync(dir, { recursive: true, force: true });
    });
    beforeEach(() => {
      clock = manualClock(5_000_000);
      setSessionClock(clock);
      beforeCall = null;
      warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    });
    afterEach(() => warn.mockRestore());

    const folder = () => {
      const nb = join(dir, `nb${++count}`);
      mkdirSync(nb, { recursive: true });
      writeFileSync(join(nb, '.notebookinfo'), '{}');
      return nb;
    };
    const warnings = () => warn.mock.calls.map((c: unknown[]) => String(c[0]));

    it('two devices pin and unpin one note at the same time: after their files meet, both keep it unpinned', async () => {
      const [a, b] = [folder(), folder()];
      await I.recordPinIndexChange(a, false, { scope: 'notebook', noteId: 'n1', pinned: true });
      await I.recordPinIndexChange(b, false, { scope: 'notebook', noteId: 'n1', pinned: false });
      const itemsA = readJson(join(a, '.pinindex')).pins as { changedAt: number }[];
      const itemsB = readJson(join(b, '.pinindex')).pins as { changedAt: number }[];
      expect(itemsA[0].changedAt).toBe(itemsB[0].changedAt);
      // A sync tool joins the items of both devices, in either order on either device.
      writeFileSync(join(a, '.pinindex'), doc('pins', [...itemsA, ...itemsB]));
      writeFileSync(join(b, '.pinindex'), doc('pins', [...itemsB, ...itemsA]));
      for (const nb of [a, b]) {
        await I.recordPinIndexChange(nb, false, { scope: 'notebook', noteId: 'n2', pinned: true });
        const pins = readJson(join(nb, '.pinindex')).pins as { noteId: string; pinned: boolean }[];
        expect(pins.filter((p) => p.noteId === 'n1')).toEqual([
          { scope: 'notebook', folioId: null, noteId: 'n1', pinned: false, changedAt: 5_000_000 },
        ]);
      }
    });

    it('a pin item without `pinned` survives rewrites, and a change of its note replaces it with a later time', async () => {
      const nb = folder();
      const odd = { scope: 'folio', folioId: 'f1', noteId: 'n1', changedAt: 9_000_000, from: 'newer app' };
      writeFileSync(join(nb, '.pinindex'), doc('pins', [odd], { device: 'x' }));
      for (const noteId of ['n2', 'n3']) await I.recordPinIndexChange(nb, false, { scope: 'notebook', noteId, pinned: true });
      const after = readJson(join(nb, '.pinindex'));
      expect(Object.keys(after)).toEqual(['version', 'pins', 'device']);
      expect(after.pins).toEqual([expect.objectContaining({ noteId: 'n2' }), expect.objectContaining({ noteId: 'n3' }), odd]);

      await I.recordPinIndexChange(nb, false, { scope: 'folio', folioId: 'f1', noteId: 'n1', pinned: true });
      const pins = readJson(join(nb, '.pinindex')).pins as Record<string, unknown>[];
      expect(pins.filter((p) => p.noteId === 'n1')).toEqual([
        { scope: 'folio', folioId: 'f1', noteId: 'n1', pinned: true, changedAt: 9_000_001, from: 'newer app' },
      ]);
    });

    it('a damaged main .orderindex with a good .bak: the write is based on the .bak and leaves it in place', async () => {
      const nb = folder();
      const bak = doc('orders', [{ scope: 'nb:all', noteIds: ['a', 'b'], changedAt: 7 }]);
      writeFileSync(join(nb, '.orderindex'), 'not json');
      writeFileSync(join(nb, '.orderindex.bak'), bak);
      await I.recordOrderIndexScope(nb, false, { scope: 'folio:f1', noteIds: ['c'] });
      await I.recordOrderIndexScope(nb, false, { scope: 'bad-scope', noteIds: ['d'] });
      expect((readJson(join(nb, '.orderindex')).orders as { scope: string }[]).map((o) => o.scope)).toEqual(['folio:f1', 'nb:all']);
      expect(readFileSync(join(nb, '.orderindex.bak'), 'utf8')).toBe(bak);
      expect(warnings()).toEqual([`[orderindex] 本体が壊れているため .bak を基準に書き込みます（.bak のローテーションは停止）: ${nb}`]);
    });

    it('a good main file is rotated into the .bak on a write, unless the .bak is of a newer version', async () => {
      const nb = folder();
      await I.recordOrderIndexScope(nb, false, { scope: 'nb:all', noteIds: ['a'] });
      const first = readFileSync(join(nb, '.orderindex'), 'utf8');
      await I.recordOrderIndexScope(nb, false, { scope: 'nb:all', noteIds: ['b'] });
      expect(readFileSync(join(nb, '.orderindex.bak'), 'utf8')).toBe(first);

      const newer = '{"orders":[],"version":2}';
      writeFileSync(join(nb, '.orderindex.bak'), newer);
      for (const noteIds of [['c'], ['d']]) await I.recordOrderIndexScope(nb, false, { scope: 'nb:all', noteIds });
      expect(readFileSync(join(nb, '.orderindex.bak'), 'utf8')).toBe(newer);
      expect(readJson(join(nb, '.orderindex')).orders).toMatchObject([{ noteIds: ['d'] }]);
      expect(warnings()).toEqual([
        `[orderindex] .bak が新しいバージョンの形式のため .bak のローテーションを停止しました（新しい版のデータを保全）: ${nb}`,
      ]);
    });

    it('a race on every attempt drops the change after the third; one race is retried', async () => {
      const nb = folder();
      let races = 0;
      const raceOn = (times: number) => {
        races = 0;
        beforeCall = (cmd) => {
          if (cmd === 'pin_index_write_cas' && races++ < times) writeFileSync(join(nb, '.pinindex'), doc('pins', [], { race: races }));
        };
      };
      raceOn(3);
      expect(await I.recordPinIndexChange(nb, false, { scope: 'notebook', noteId: 'lost', pinned: true })).toBe('conflicts');
      expect(readJson(join(nb, '.pinindex')).pins).toEqual([]);
      raceOn(1);
      expect(await I.recordPinIndexChange(nb, false, { scope: 'notebook', noteId: 'kept', pinned: true })).toBe('written');
      expect(readJson(join(nb, '.pinindex'))).toMatchObject({ pins: [{ noteId: 'kept' }], race: 1 });
    });

    it('a .metaindex of a newer version stays byte-identical, with one warning per window', async () => {
      const nb = folder();
      const future = '{"version":2,"metas":{"new":"shape"}}';
      writeFileSync(join(nb, '.metaindex'), future);
      for (const title of ['a', 'b']) {
        I.recordMetaIndexField(nb, false, { noteId: 'n1', field: 'title', value: title });
        await I.flushMetaIndex(nb);
      }
      expect(readFileSync(join(nb, '.metaindex'), 'utf8')).toBe(future);
      expect(warnings()).toEqual([`[metaindex] 新しいバージョンの形式のため読み取り専用として扱い、書き込み・適用を停止しました: ${nb}`]);
    });

    it('a plain notebook whose .metaindex holds an encrypted blob keeps its changes pending', async () => {
      const nb = folder();
      const blob = JSON.stringify({ nonce: 'aa', ciphertext: 'bb' });
      writeFileSync(join(nb, '.metaindex'), blob);
      I.recordMetaIndexField(nb, false, { noteId: 'n1', field: 'is_liked', value: 1 });
      expect(await I.flushMetaIndex(nb)).toBe('shape');
      expect(readFileSync(join(nb, '.metaindex'), 'utf8')).toBe(blob);
      expect(I.pendingMetaChange(nb, 'n1', 'is_liked')).toMatchObject({ value: 1, ifAbsent: false });
    });

    it('metadata changes are flushed 800 ms after the last one, seeds never overwrite', async () => {
      const nb = folder();
      writeFileSync(join(nb, '.metaindex'), doc('metas', [{ noteId: 'n1', fields: [{ field: 'tags', value: '["old"]', changedAt: 3 }] }]));
      I.recordMetaIndexRow(nb, false, { id: 'n2', title: 'T', is_liked: true, tags: '[]' });
      await clock.advance(700);
      I.seedMetaIndexRowIfAbsent(nb, false, { id: 'n1', facet_values: '{}', is_bookmarked: false });
      I.recordMetaIndexField(nb, false, { noteId: 'n1', field: 'tags', value: 'not json is still a text' });
      I.recordMetaIndexField(nb, false, { noteId: 'n1', field: 'is_liked', value: true });
      await clock.advance(700);
      expect(readJson(join(nb, '.metaindex')).metas).toHaveLength(1);
      await clock.advance(100);
      await I.flushMetaIndex(nb);
      const metas = readJson(join(nb, '.metaindex')).metas as {
        noteId: string;
        fields: { field: string; value: unknown; changedAt: number }[];
      }[];
      const fields = (id: string) =>
        Object.fromEntries(metas.find((m) => m.noteId === id)!.fields.map((f) => [f.field, [f.value, f.changedAt]]));
      expect(fields('n1')).toEqual({
        facet_values: ['{}', 0],
        is_bookmarked: [0, 0],
        is_liked: [null, 0],
        tags: ['not json is still a text', 5_000_700],
        diary_pinned_at: [null, 0],
        member_folio_ids: [null, 0],
        scheduled_at: [null, 0],
      });
      expect(fields('n2')).toMatchObject({
        title: ['T', 5_000_000],
        is_liked: [1, 5_000_000],
        tags: ['[]', 5_000_000],
        folio_id: [null, 5_000_000],
      });
      expect(I.hasPendingMeta(nb)).toBe(false);
    });

    it('an encrypted notebook writes blobs, heals a plaintext .metaindex without rotating, and defers without its key', async () => {
      const nb = folder();
      await call('create_and_register_notebook_key', { notebookId: 'enc1', password: 'pass phrase' });
      await I.recordPinIndexChange(nb, true, { scope: 'notebook', noteId: 'secret-note', pinned: true }, 'enc1');
      const pinText = readFileSync(join(nb, '.pinindex'), 'utf8');
      expect(Object.keys(JSON.parse(pinText)).sort()).toEqual(['ciphertext', 'nonce']);
      const back = await I.readDocumentToApply('pinindex', nb, true, 'enc1');
      expect(back).toMatchObject({ version: 1, pins: [{ noteId: 'secret-note', pinned: true }] });
      await expect(I.readDocumentToApply('pinindex', nb, true, 'no-such-key')).rejects.toMatchObject({
        name: 'MirrorDeferredError',
        mirror: 'pinindex',
        nbPath: nb,
        message: `[pinindex] 鍵が一時的に使えないため適用を保留しました: ${nb}`,
      });
      // Without the key nothing is written over the blob either.
      expect(await I.recordPinIndexChange(nb, true, { scope: 'notebook', noteId: 'other', pinned: true }, 'no-such-key')).toBe('no-base');
      expect(readFileSync(join(nb, '.pinindex'), 'utf8')).toBe(pinText);

      const plain = doc('metas', [{ noteId: 'n1', fields: [{ field: 'title', value: 'visible', changedAt: 1 }] }]);
      writeFileSync(join(nb, '.metaindex'), plain);
      I.recordMetaIndexField(nb, true, { noteId: 'n1', field: 'title', value: 'visible' }, 'enc1');
      expect(await I.flushMetaIndex(nb)).toBe('written');
      expect(readFileSync(join(nb, '.metaindex'), 'utf8')).not.toContain('visible');
      expect(existsSync(join(nb, '.metaindex.bak'))).toBe(false);
      expect(await I.readDocumentToApply('metaindex', nb, true, 'enc1')).toEqual(JSON.parse(plain));
    });

    it('a .metaindex over the size limit is skipped with its warning and the change stays out of it', async () => {
      const nb = folder();
      const big = doc('metas', [{ noteId: 'n1', fields: [{ field: 'title', value: 'x'.repeat(9 * 1024 * 1024), changedAt: 1 }] }]);
      writeFileSync(join(nb, '.metaindex'), big);
      I.recordMetaIndexField(nb, false, { noteId: 'n2', field: 'title', value: 'T' });
      expect(await I.flushMetaIndex(nb)).toBe('read-failed');
      expect(warnings()).toEqual([`[readMetaIndexSnapshot] .metaindex が上限（8MB）を超えたため副本ミラーの読込をスキップしました: ${nb}`]);
      expect(readFileSync(join(nb, '.metaindex'), 'utf8')).toBe(big);
    });
  },
);
