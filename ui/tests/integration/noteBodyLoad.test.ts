// Loading a selected note's body against the real back end (`quillmar --serve`): the cache
// shown at once and checked against the row, the row when the cache is missing or stale,
// and a row read that hangs, on a manual clock.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbLoadNoteMeta, notesDbUpsertNote } from '../../client/commands';
import { notesDbOpen } from '../../client/sessions';
import { createNote, type NotebookRef } from '../../storage/noteBodies';
import { buildNoteCacheText } from '../../storage/saveCache';
import { NoteBodyLoader, realBodyReads, type BodyLoadError, type BodyRecord, type BodyStorePorts } from '../../storage/noteBodyLoad';
import { manualClock, settle, type ManualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

// The store side as plain maps: the fields the loader reads and sets.
function memoryStore(records: BodyRecord[]) {
  const state = {
    records: new Map(records.map((r) => [r.id, { ...r }])),
    saved: new Map<string, string>(),
    errors: new Map<string, BodyLoadError>(),
    pending: new Set<string>(),
    refreshes: new Map<string, number>(),
    bases: new Map<string, { body: string; rev?: number }>(),
  };
  const ports: BodyStorePorts = {
    record: (k) => state.records.get(k),
    setBody: (k, body, preview) => Object.assign(state.records.get(k)!, { content: body, preview }),
    setSaved: (k, b) => state.saved.set(k, b),
    setLoadError: (k, e) => (e ? state.errors.set(k, e) : state.errors.delete(k)),
    setVerifyPending: (k, p) => (p ? state.pending.add(k) : state.pending.delete(k)),
    refreshEditor: (k) => state.refreshes.set(k, (state.refreshes.get(k) ?? 0) + 1),
    registerBase: (k, body, rev) => state.bases.set(k, { body, rev }),
    attachRev: (k, rev) => Object.assign(state.bases.get(k)!, { rev }),
    notebookUsable: () => true,
    viewOnly: () => false,
  };
  return { state, ports };
}

// The loader's 10 s wait starts once its real reads before it have answered.
async function untilWaiting(clock: ManualClock) {
  while (clock.pending() === 0) await settle(1);
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('note body loading through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;
  let notebook: NotebookRef;
  let n = 0;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-load-'));
    const root = join(dir, 'vault', 'Plain');
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: 'nbLoad01' }));
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    notebook = { id: 'nbLoad01', path: root, isEncrypted: false };
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  // A note whose row holds `body` at `updatedAt`, with a cache file of `cache` dated `cacheAt`.
  async function note(body: string, updatedAt: number, cache?: { body: string; at: number }): Promise<BodyRecord> {
    const made = await createNote(notebook, 't', { drawId: () => `load${String(++n).padStart(4, '0')}` });
    await notesDbOpen(notebook.path);
    const meta = (await notesDbLoadNoteMeta(notebook.path, { noteId: made.id }))!;
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...row } = meta;
    await notesDbUpsertNote(notebook.path, { row: { ...row, content: body, updated_at: updatedAt } });
    if (cache) {
      const file = join(made.path, '.content_cache');
      writeFileSync(file, await buildNoteCacheText(cache.body, null));
      utimesSync(file, cache.at / 1000, cache.at / 1000);
    }
    return {
      id: made.id,
      notebookId: notebook.id,
      content: '',
      preview: '',
      path: made.path,
      notebookPath: notebook.path,
      isEncrypted: false,
    };
  }

  it('shows the cache, then keeps it when fresh or replaces it with a newer row', async () => {
    const t = 1_700_000_000_000;
    const cases = [
      {
        name: 'fresh cache',
        row: '<p>row</p>',
        at: t,
        cache: { body: '<p>cached</p>', at: t - 1_000 },
        shown: '<p>cached</p>',
        refreshed: 0,
        rev: t,
      },
      {
        name: 'stale cache',
        row: '<p>newer row</p>',
        at: t,
        cache: { body: '<p>old</p>', at: t - 60_000 },
        shown: '<p>newer row</p>',
        refreshed: 1,
        rev: t,
      },
      { name: 'no cache', row: '<p>only row</p>', at: t, cache: undefined, shown: '<p>only row</p>', refreshed: 0, rev: t },
      { name: 'empty row', row: '', at: t, cache: undefined, shown: '<p></p>', refreshed: 0, rev: t },
    ];
    for (const c of cases) {
      const record = await note(c.row, c.at, c.cache);
      const { state, ports } = memoryStore([record]);
      const loader = new NoteBodyLoader(ports, manualClock());
      expect(await loader.load(record.id), c.name).toBe('applied');
      expect(state.records.get(record.id)!.content, c.name).toBe(c.shown);
      expect(state.saved.get(record.id), c.name).toBe(c.shown);
      expect(state.refreshes.get(record.id) ?? 0, c.name).toBe(c.refreshed);
      expect(state.bases.get(record.id)?.rev, c.name).toBe(c.rev);
      expect(state.pending.size + state.errors.size, c.name).toBe(0);
    }
    // A body filled from the row is cached for the next time.
    const filled = await note('<p>to cache</p>', t);
    await new NoteBodyLoader(memoryStore([filled]).ports, manualClock()).load(filled.id);
    expect(JSON.parse(readFileSync(join(filled.path, '.content_cache'), 'utf8'))).toEqual({ version: 1, content: '<p>to cache</p>' });
  });

  it('a row read that hangs 10 s leaves the cached body shown and not editable until a retry succeeds', async () => {
    const record = await note('<p>row</p>', 1_700_000_000_000, { body: '<p>cached</p>', at: 1_699_000_000_000 });
    const { state, ports } = memoryStore([record]);
    const clock = manualClock();
    let hang = true;
    const reads = {
      ...realBodyReads,
      readUpdatedAt: (r: BodyRecord) => (hang ? new Promise<number | null>(() => {}) : realBodyReads.readUpdatedAt(r)),
    };
    const loader = new NoteBodyLoader(ports, clock, reads);
    const loading = loader.load(record.id);
    await untilWaiting(clock);
    await clock.advance(9_999);
    expect(state.records.get(record.id)!.content).toBe('<p>cached</p>');
    expect(state.pending.has(record.id)).toBe(true);
    expect(state.errors.get(record.id)).toBeUndefined();
    await clock.advance(1);
    await loading;
    expect(state.errors.get(record.id)).toBe('verify');
    expect(state.pending.has(record.id)).toBe(true);
    hang = false;
    expect(await loader.retry(record.id)).toBe('applied');
    expect(state.records.get(record.id)!.content).toBe('<p>row</p>');
    expect(state.errors.size + state.pending.size).toBe(0);
  });

  it('a fill that hangs sets the load error and a retry fills it', async () => {
    const record = await note('<p>row</p>', 1_700_000_000_000);
    const { state, ports } = memoryStore([record]);
    const clock = manualClock();
    let hang = true;
    const reads = {
      ...realBodyReads,
      readBody: (r: BodyRecord) => (hang ? new Promise<string | null>(() => {}) : realBodyReads.readBody(r)),
    };
    const loader = new NoteBodyLoader(ports, clock, reads);
    const loading = loader.load(record.id);
    await untilWaiting(clock);
    await clock.advance(10_000);
    expect(await loading).toBe('failed');
    expect(state.errors.get(record.id)).toBe('load');
    expect(state.records.get(record.id)!.content).toBe('');
    hang = false;
    expect(await loader.retry(record.id)).toBe('applied');
    expect(state.records.get(record.id)!.content).toBe('<p>row</p>');
  });
});
