// Loading a vault trash of 2,000 note entries through the store's `loadTrash` (each owner's
// trashed rows, the entries matched to them, masking for locked owners) against the floor:
// listing `.trash` and reading every entry's `.noteinfo` over the same bridge, eight at a time
// as the load reads, in the same run served by `quillmar --serve`. Half of the entries have a
// trashed row in their notebook's database; the other half are known only by their files.
//
//   npm --prefix ui run bench:trash-load        (QUILLMAR_BENCH_TRASH, default 2000; 5 runs)
//
// It runs under vitest only to load TypeScript; it prints the times and asserts nothing.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { joinPath, withConcurrency } from '../client/helpers';
import { notesDbSetNoteTrashed } from '../client/commandWrappers';
import { call } from '../client/invoke';
import type { NoteRow } from '../client/records';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../client/sessions';
import { fs } from '../client/shell';
import { createAppStore } from '../frame/store';
import type { TrashItem } from '../organise/trashStorage';
import { quietStorePorts } from '../tests/unit/recordingBridge';
import { startServe } from '../tests/serveHost';
import { percentile } from './lib/percentile';

const ENTRIES = Number(process.env.QUILLMAR_BENCH_TRASH ?? 2_000);
const RUNS = 5;
const NB = 'nbBenchTr';
const T0 = 1_760_000_000_000;

it('loadTrash against listing the trash and reading each .noteinfo', { timeout: 1_800_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-trash-'));
  const vault = join(dir, 'vault');
  const nbRoot = join(vault, NB);
  const trash = join(vault, '.trash');
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await call('grant_fs_scope', { path: dir });
    mkdirSync(nbRoot, { recursive: true });
    writeFileSync(join(nbRoot, '.notebookinfo'), JSON.stringify({ id: NB, name: 'Bench' }));
    const rows: NoteRow[] = [];
    for (let i = 0; i < ENTRIES; i++) {
      const id = `t${String(i).padStart(7, '0')}`;
      const ms = T0 + i;
      const body = `<p>trashed ${i} ${'text '.repeat(30)}</p>`;
      const folder = join(trash, `${id}_${ms}`);
      mkdirSync(join(folder, '._data'), { recursive: true });
      const info = { id, title: `Trashed ${i}`, tags: [], created_at: T0, updated_at: ms, notebook_id: NB };
      writeFileSync(join(folder, '.noteinfo'), JSON.stringify(info));
      writeFileSync(join(folder, '._data', 'note.note'), `---\ntitle: "Trashed ${i}"\ncreated: ${T0}\nupdated: ${ms}\n---\n${body}`);
      if (i % 2 === 0)
        rows.push({
          id,
          title: `Trashed ${i}`,
          content: body,
          tags: '[]',
          theme: '',
          is_pinned: false,
          folio_id: null,
          sort_order: null,
          thumbnail_src: null,
          created_at: T0,
          updated_at: ms,
        });
    }
    await notesDbOpen(nbRoot, { allowCreate: true });
    for (let i = 0; i < rows.length; i += 50) await call('notes_db_bulk_insert', { notebookPath: nbRoot, rows: rows.slice(i, i + 50) });
    for (const r of rows) await notesDbSetNoteTrashed(nbRoot, r.id, r.updated_at, 1);

    const floor = async () => {
      const entries = await fs.readDir(trash);
      const read = await withConcurrency(entries, 8, (e) =>
        fs.readTextFile(joinPath(trash, e.name, '.noteinfo')).then((t) => JSON.parse(t) as unknown),
      );
      return read.filter((r) => r.status === 'fulfilled').length;
    };
    const load = async () => {
      const store = createAppStore(quietStorePorts, null);
      store.setState({ vaultPath: vault, notebooks: [{ id: NB, path: nbRoot, name: 'Bench', noteCount: 0 } as never], unlockedKeys: {} });
      await store.getState().loadTrash();
      const s = store.getState();
      if (s.trashLoadState !== 'loaded') throw new Error(`trash load ended ${s.trashLoadState}`);
      return (s.trashItems as TrashItem[]).filter((i) => i.noteInfo?.title?.startsWith('Trashed ')).length;
    };

    const floorMs: number[] = [];
    const loadMs: number[] = [];
    let named = 0;
    let listed = 0;
    await floor();
    await load();
    for (let run = 0; run < RUNS; run++) {
      let t = performance.now();
      listed = await floor();
      floorMs.push(performance.now() - t);
      t = performance.now();
      named = await load();
      loadMs.push(performance.now() - t);
    }
    const f = percentile(floorMs, 50);
    const l = percentile(loadMs, 50);
    console.log(
      `trash load bench, ${ENTRIES} entries (${named} named by the load, ${listed} .noteinfo read by the floor), p50 of ${RUNS}: loadTrash ${l.toFixed(0)} ms; list and read each .noteinfo ${f.toFixed(0)} ms; ratio ${(l / f).toFixed(2)}x (goal 2x)`,
    );
  } finally {
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
