// The note-count write-back of the main window against a real notebook database through
// `quillmar --serve`, checked in `.notebookinfo` on disk; the interface's clock is manual.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call, listen } from '../../client/invoke';
import { grantFsScope, notesDbBulkInsert } from '../../client/commands';
import { normalizePath } from '../../client/helpers';
import { setNotebookInfoEditor } from '../../client/mirrorReconcile';
import * as C from '../../client/noteCount';
import type { NoteRow } from '../../client/records';
import * as S from '../../client/sessions';
import { manualClock, type ManualClock } from '../manualClock';
import { editInfoFile } from '../notebookInfoFile';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

const row = (id: string): NoteRow => ({
  id,
  title: id,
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

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('note-count write-back through quillmar --serve', () => {
  let host: ServeHandle;
  let clock: ManualClock;
  let release: () => void;
  const vault = mkdtempSync(join(tmpdir(), 'quillmar-count-'));
  const listed: string[] = [];
  let count = 0;

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html', 'note-window.html'] });
    setBridge(await host.connect('/'));
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await grantFsScope({ path: vault });
    clock = manualClock(9_000_000);
    S.setSessionClock(clock);
    setNotebookInfoEditor(editInfoFile);
    C.registerNoteCountPathResolver((p) => listed.find((l) => normalizePath(l) === normalizePath(p)) ?? null);
    release = await C.startNoteCountWriteBack();
  });
  afterAll(async () => {
    release();
    setNotebookInfoEditor(null);
    S.setSessionClock(null);
    setBridge(null);
    await host?.stop();
    rmSync(vault, { recursive: true, force: true });
  });

  async function notebook(notes: number, info = '{"name":"N"}'): Promise<string> {
    const nb = join(vault, `nb${++count}`);
    mkdirSync(nb);
    writeFileSync(join(nb, '.notebookinfo'), '{}');
    await S.notesDbOpen(nb, { allowCreate: true });
    if (notes > 0) await notesDbBulkInsert(nb, { rows: Array.from({ length: notes }, (_, i) => row(`n${i}`)) });
    writeFileSync(join(nb, '.notebookinfo'), info);
    listed.push(nb);
    return nb;
  }
  const stored = (nb: string) => JSON.parse(readFileSync(join(nb, '.notebookinfo'), 'utf8')).noteCount;

  it('a mark from another window is written ten minutes later; a known count soon after only schedules', async () => {
    const nb = await notebook(3);
    const other = await host.connect('/note-window.html?noteId=x');
    // Heard after the write-back's own listener, which was registered first.
    const heard = new Promise((r) => void listen(C.NOTE_COUNT_DIRTY_EVENT, r));
    await other.emit(C.NOTE_COUNT_DIRTY_EVENT, { notebookPath: `${nb}/` }, 'main');
    await heard;
    await clock.advance(599_999);
    expect(stored(nb)).toBeUndefined();
    await clock.advance(1);
    await C.awaitNoteCountWrite(nb);
    expect(stored(nb)).toBe(3);

    await notesDbBulkInsert(nb, { rows: [row('late')] });
    expect(await C.writeNoteCountNow(nb, 99)).toBeNull();
    expect(stored(nb)).toBe(3);
    await clock.advance(600_000);
    await C.awaitNoteCountWrite(nb);
    expect(stored(nb)).toBe(4);
  });

  it('a start that ends while another runs leaves the page the main window, and a heard mark is never sent on', async () => {
    // The main window's effects may start the write-back twice and end the first start late.
    const extra = await C.startNoteCountWriteBack();
    extra();
    extra();
    const nb = await notebook(2);
    let heard = 0;
    const stop = await listen(C.NOTE_COUNT_DIRTY_EVENT, () => void heard++);
    const other = await host.connect('/note-window.html?noteId=y');
    try {
      C.markNoteCountDirty(nb);
      await other.emit(C.NOTE_COUNT_DIRTY_EVENT, { notebookPath: nb }, 'main');
      await expect.poll(() => heard).toBe(1);
      // Enough round trips for an echo to come back several times over.
      for (let i = 0; i < 5; i++) await call('oplog_get_enabled', {});
      expect(heard).toBe(1);
      expect(await C.flushNoteCountsOnLeave(nb)).toBe('written');
      expect(stored(nb)).toBe(2);
    } finally {
      stop();
      other.close();
    }
  });

  it('leaving a notebook writes a stale count at once', async () => {
    const nb = await notebook(2);
    C.markNoteCountDirty(nb);
    expect(await C.flushNoteCountsOnLeave(nb)).toBe('written');
    expect(stored(nb)).toBe(2);
    expect(await C.flushNoteCountsOnLeave(nb)).toBeNull();
  });

  it.each([
    ['a negative count', -1, '{}', 'invalid-count'],
    ['a fractional count', 2.5, '{}', 'invalid-count'],
    ['an information file that is no object', 1, '[]', 'unreadable'],
    ['the count already stored', 7, '{"noteCount":7}', 'unchanged'],
    ['a new count', 7, '{"noteCount":6,"name":"x"}', 'written'],
  ])('%s: %s', async (_, value, info, result) => {
    const nb = await notebook(0, info);
    expect(await C.writeNoteCountNow(nb, value)).toBe(result);
    expect(readFileSync(join(nb, '.notebookinfo'), 'utf8')).toBe(result === 'written' ? '{"noteCount":7,"name":"x"}' : info);
  });

  it('the last folio of a notebook is kept encrypted and read back; anything unreadable gives nothing', async () => {
    const nb = join(vault, 'keyed');
    mkdirSync(nb);
    await call('create_and_register_notebook_key', { notebookId: 'k1', password: 'pass phrase' });
    expect(await C.loadLastFolioId(nb, 'k1')).toBeNull();
    await C.saveLastFolioId(nb, 'k1', 'f7');
    expect(Object.keys(JSON.parse(readFileSync(join(nb, '.lastfolio.enc'), 'utf8'))).sort()).toEqual(['ciphertext', 'nonce']);
    expect(await C.loadLastFolioId(nb, 'k1')).toBe('f7');
    expect(await C.loadLastFolioId(nb, 'unknown')).toBeNull();
    writeFileSync(join(nb, '.lastfolio.enc'), 'garbage');
    expect(await C.loadLastFolioId(nb, 'k1')).toBeNull();
  });
});
