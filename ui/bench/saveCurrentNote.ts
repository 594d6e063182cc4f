// `saveCurrentNote` of a 50 KB body until its row is written, on a plain notebook of 50,000
// notes served by `quillmar --serve`, against two floors interleaved with it in one run:
//  - a bare `notes_db_upsert_note` of the same row over the same bridge (through the same
//    session guard as the save's calls, which opens the notebook again after an idle close);
//  - the raw transaction the save comes down to (BEGIN IMMEDIATE, the row's SELECT, the
//    UPDATE of its content and time, COMMIT) straight through SQLCipher on a copy of the
//    same notes.db on the same disk, timed inside bench/save_txn_floor (built with the
//    benchmarks: -DQUILLMAR_BUILD_BENCHMARKS=ON), so that no messaging is counted.
//
//   npm --prefix ui run bench:save-current-note     (QUILLMAR_BENCH_RUNS, default 300;
//     QUILLMAR_BENCH_NOTES, default 50000; QUILLMAR_SAVE_FLOOR, default build/bench/save_txn_floor)
//
// Each is timed after the same idle pause. The ratio is of the whole saveCurrentNote call (to
// its return, which comes just after the row is written); the moment its row write was
// answered is printed beside it.
//
// It runs under vitest only to load TypeScript; it prints p50 and p95 and asserts nothing.

import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { grantFsScope, notesDbBulkInsert, notesDbLoadNoteContentRev, notesDbUpsertNote } from '../client/commands';
import { installNotesDbSessions, notesDbClose, notesDbOpen, registerNotesDbKeyProvider } from '../client/sessions';
import { createAppStore } from '../frame/store';
import { saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';
import { buildNoteRow } from '../storage/saveStorage';
import { startServe } from '../tests/serveHost';
import { percentile } from './lib/percentile';
import { notebookRecord, noteRecord } from '../tests/storeRecords';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 300);
const NOTES = Number(process.env.QUILLMAR_BENCH_NOTES ?? 50_000);
const WARMUP = 20;
const FLOOR = resolve(process.env.QUILLMAR_SAVE_FLOOR ?? join(import.meta.dirname, '../../build/bench/save_txn_floor'));
const load = () =>
  loadavg()
    .map((n) => n.toFixed(2))
    .join(' ');

/** bench/save_txn_floor on `db`: each call sends one save and answers the milliseconds its transaction took. */
function rawTransactions(db: string) {
  const child = spawn(FLOOR, [db], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async save(id: string, updatedAt: number, content: string): Promise<number> {
      if (/[\t\n]/.test(content)) throw new Error('the floor takes one line a save');
      child.stdin.write(`${id}\t${updatedAt}\t${content}\n`);
      const next = await answers.next();
      if (next.done) throw new Error(`the floor stopped (${child.exitCode})`);
      return Number(next.value);
    },
    async stop() {
      const exited = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      await exited;
    },
  };
}

/** About 50 KB of paragraphs, different for each run. */
const body = (i: number) => `<p>${`run ${i} `.padEnd(100, 'x')}</p>`.repeat(500);

it('saveCurrentNote of a 50 KB body against a bare notes_db_upsert_note and the raw transaction', { timeout: 1_200_000 }, async () => {
  if (!existsSync(FLOOR)) throw new Error(`no ${FLOOR}: build with -DQUILLMAR_BUILD_BENCHMARKS=ON or set QUILLMAR_SAVE_FLOOR`);
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-save-'));
  const host = await startServe({ barePages: ['index.html'] });
  let floor: ReturnType<typeof rawTransactions> | null = null;
  try {
    // The moment the save's row write is answered, seen at the bridge as the floor's is.
    const real = await host.connect('/');
    let rowWrittenAt = NaN;
    // The calls each save makes, by command, while the timed save runs.
    let counting: Map<string, number> | null = null;
    setBridge({
      invoke: (cmd, args) => {
        counting?.set(cmd, (counting.get(cmd) ?? 0) + 1);
        const answer = real.invoke(cmd, args);
        if (cmd === 'notes_db_save_note_if_base')
          void answer.then(
            () => (rowWrittenAt = performance.now()),
            () => undefined,
          );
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
    await notesDbUpsertNote(nb.path, { row: buildNoteRow(floorNote, false, Date.now()) });
    // The rest of the notebook: notes of about 2 KB each.
    for (let i = 0; i < NOTES - 2; i += 500) {
      const rows = Array.from({ length: Math.min(500, NOTES - 2 - i) }, (_, k) =>
        buildNoteRow(
          noteRecord({
            id: `o${i + k}`,
            notebookId: nb.id,
            title: `Other ${i + k}`,
            content: `<p>${`other ${i + k} `.padEnd(2000, 'y')}</p>`,
            path: folder,
          }),
          false,
          1_000_000 + i + k,
        ),
      );
      await notesDbBulkInsert(nb.path, { rows });
    }
    // The raw floor writes the row "floor" of a copy of the same file, beside it on the same disk.
    await notesDbClose(nb.path);
    const floorDir = join(dir, 'floor');
    mkdirSync(floorDir);
    copyFileSync(join(nb.path, 'notes.db'), join(floorDir, 'notes.db'));
    if (existsSync(join(nb.path, 'notes.db-wal'))) copyFileSync(join(nb.path, 'notes.db-wal'), join(floorDir, 'notes.db-wal'));
    await notesDbOpen(nb.path, { allowCreate: false });
    floor = rawTransactions(join(floorDir, 'notes.db'));
    const store = createAppStore(
      {
        writeVaultPrefs: async () => undefined,
        writeSettings: async () => undefined,
        emitAll: async () => undefined,
        setWindowTheme: async () => undefined,
        localStorage: null,
      },
      null,
    );
    const key = noteKey(nb.id, note.id);
    store.setState({
      notebooks: [nb],
      notes: [note],
      selectedNotebookId: nb.id,
      selectedNoteId: note.id,
      _savedContentMap: { [key]: note.content },
      _savedTitleMap: { [key]: note.title },
    });
    const stored = (await notesDbLoadNoteContentRev(nb.path, { noteId: note.id }))!;
    saveWindowOf(store).registry.register(key, note.content, stored.updated_at);
    const cachePath = join(folder, '.content_cache');
    const bare: number[] = [];
    const raw: number[] = [];
    const saves: number[] = [];
    const written: number[] = [];
    const loadBefore = load();
    let lastCalls = new Map<string, number>();
    for (let i = 0; i < RUNS + WARMUP; i++) {
      const content = body(i);
      const row = buildNoteRow({ ...floorNote, content }, false, Date.now());
      let t = performance.now();
      await notesDbUpsertNote(nb.path, { row });
      const b = performance.now() - t;
      const x = await floor.save('floor', row.updated_at, content);
      store.setState({ notes: [{ ...note, content }] });
      // The save starts after the same idle pause as the bare upsert, so that each pays the
      // same wake-up of the host's threads (straight after the upsert they would be awake).
      await new Promise((r) => setTimeout(r, 5));
      t = performance.now();
      rowWrittenAt = NaN;
      const calls = new Map<string, number>();
      counting = calls;
      await store.getState().saveCurrentNote();
      const s = performance.now() - t;
      counting = null;
      const w = rowWrittenAt - t;
      if (store.getState()._savedContentMap[key] !== content || store.getState().error)
        throw new Error(`run ${i} did not save: ${store.getState().error}`);
      // The save's follow-ups (the cache file, history) run after it returns; the next run
      // starts once they are done, so that neither side waits behind their disk writes.
      const cached = () => existsSync(cachePath) && readFileSync(cachePath, 'utf8').includes(`run ${i} `);
      while (!cached()) await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => setTimeout(r, 5));
      if (i >= WARMUP) {
        lastCalls = calls;
        bare.push(b);
        raw.push(x);
        saves.push(s);
        written.push(w);
      }
    }
    const f = (x: number) => x.toFixed(3);
    const b50 = percentile(bare, 50);
    const s50 = percentile(saves, 50);
    const w50 = percentile(written, 50);
    const x50 = percentile(raw, 50);
    console.log(
      `saveCurrentNote bench, ${RUNS} runs each, ${body(0).length} byte body, ${NOTES} notes (ms): bare upsert p50 ${f(b50)} p95 ${f(percentile(bare, 95))}; raw transaction p50 ${f(x50)} p95 ${f(percentile(raw, 95))}; saveCurrentNote p50 ${f(s50)} p95 ${f(percentile(saves, 95))}; p50 ratio ${(s50 / b50).toFixed(2)}x to the upsert (goal 1.5x), ${(s50 / x50).toFixed(2)}x to the raw transaction (goal 1.2x); its row written at p50 ${f(w50)} (${(w50 / b50).toFixed(2)}x the upsert, ${(w50 / x50).toFixed(2)}x the raw transaction)\n` +
        `  the last save's calls until it returned: ${[...lastCalls].reduce((n, [, k]) => n + k, 0)} (${[...lastCalls].map(([cmd, k]) => `${cmd} ${k}`).join(', ')})\n` +
        `  load average before ${loadBefore}, after ${load()}`,
    );
  } finally {
    await floor?.stop();
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
