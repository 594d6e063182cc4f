// `saveCurrentNote` of a 50 KB body until its row is written, against a bare
// `notes_db_upsert_note` of the same row over the same bridge (the floor), on a plain
// notebook served by `quillmar --serve`; the two are interleaved in one run.
//
//   npm --prefix ui run bench:save-current-note     (QUILLMAR_BENCH_RUNS, default 300)
//
// Each is timed after the same idle pause. The ratio is of the whole saveCurrentNote call (to
// its return, which comes just after the row is written); the moment its row write was
// answered is printed beside it.
//
// It runs under vitest only to load TypeScript; it prints p50 and p95 and asserts nothing.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { grantFsScope, notesDbUpsertNote } from '../client/commands';
import { call } from '../client/invoke';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../client/sessions';
import { createAppStore } from '../frame/store';
import { saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';
import { buildNoteRow } from '../storage/saveStorage';
import { startServe } from '../tests/serveHost';
import { percentile } from './lib/percentile';
import { notebookRecord, noteRecord } from '../tests/storeRecords';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 300);
const WARMUP = 20;

/** About 50 KB of paragraphs, different for each run. */
const body = (i: number) => `<p>${`run ${i} `.padEnd(100, 'x')}</p>`.repeat(500);

it('saveCurrentNote of a 50 KB body against a bare notes_db_upsert_note', { timeout: 600_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-save-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    // The moment the save's row write is answered, seen at the bridge as the floor's is.
    const real = await host.connect('/');
    let rowWrittenAt = NaN;
    setBridge({
      invoke: (cmd, args) => {
        const answer = real.invoke(cmd, args);
        if (cmd === 'notes_db_save_note_if_base') void answer.then(() => (rowWrittenAt = performance.now()), () => undefined);
        return answer;
      },
      listen: (event, handler) => real.listen(event, handler),
      emit: (event, payload, target) => real.emit(event, payload, target),
    });
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await grantFsScope({ path: dir });
    const nb = notebookRecord({ id: 'nb', path: join(dir, 'nb') });
    const folder = join(nb.path, 'shard_0001', 'n1');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(nb.path, '.notebookinfo'), '{}');
    await notesDbOpen(nb.path, { allowCreate: true });
    const note = noteRecord({ id: 'n1', notebookId: nb.id, title: 'Bench', content: body(-1), path: folder });
    const floorNote = { ...note, id: 'floor' };
    await notesDbUpsertNote(nb.path, { row: buildNoteRow(note, false, Date.now()) });
    const store = createAppStore({ writeVaultPrefs: async () => undefined, writeSettings: async () => undefined, emitAll: async () => undefined, setWindowTheme: async () => undefined, localStorage: null }, null);
    const key = noteKey(nb.id, note.id);
    store.setState({ notebooks: [nb], notes: [note], selectedNotebookId: nb.id, selectedNoteId: note.id, _savedContentMap: { [key]: note.content }, _savedTitleMap: { [key]: note.title } });
    const stored = (await call('notes_db_load_note_content_rev', { notebookPath: nb.path, noteId: note.id }))!;
    saveWindowOf(store).registry.register(key, note.content, stored.updated_at);
    const cachePath = join(folder, '.content_cache');
    const bare: number[] = [];
    const saves: number[] = [];
    const written: number[] = [];
    for (let i = 0; i < RUNS + WARMUP; i++) {
      const content = body(i);
      const row = buildNoteRow({ ...floorNote, content }, false, Date.now());
      let t = performance.now();
      await call('notes_db_upsert_note', { notebookPath: nb.path, row });
      const b = performance.now() - t;
      store.setState({ notes: [{ ...note, content }] });
      // The save starts after the same idle pause as the bare upsert, so that each pays the
      // same wake-up of the host's threads (straight after the upsert they would be awake).
      await new Promise((r) => setTimeout(r, 5));
      t = performance.now();
      rowWrittenAt = NaN;
      await store.getState().saveCurrentNote();
      const s = performance.now() - t;
      const w = rowWrittenAt - t;
      if (store.getState()._savedContentMap[key] !== content || store.getState().error) throw new Error(`run ${i} did not save: ${store.getState().error}`);
      // The save's follow-ups (the cache file, history) run after it returns; the next run
      // starts once they are done, so that neither side waits behind their disk writes.
      const cached = () => existsSync(cachePath) && readFileSync(cachePath, 'utf8').includes(`run ${i} `);
      while (!cached()) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => setTimeout(r, 5));
      if (i >= WARMUP) {
        bare.push(b);
        saves.push(s);
        written.push(w);
      }
    }
    const f = (x: number) => x.toFixed(3);
    const b50 = percentile(bare, 50);
    const s50 = percentile(saves, 50);
    const w50 = percentile(written, 50);
    console.log(
      `saveCurrentNote bench, ${RUNS} runs each, ${body(0).length} byte body (ms): bare upsert p50 ${f(b50)} p95 ${f(percentile(bare, 95))}; saveCurrentNote p50 ${f(s50)} p95 ${f(percentile(saves, 95))}; p50 ratio ${(s50 / b50).toFixed(2)}x (goal 1.5x); its row written at p50 ${f(w50)} (${(w50 / b50).toFixed(2)}x)`,
    );
  } finally {
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
