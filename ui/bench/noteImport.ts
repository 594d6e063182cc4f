// Importing 1,000 Markdown files, each with one image beside it, into a plain notebook in
// Debian's Chromium (the files read and parsed as the dialog does, then `importNotes`)
// against two floors, in the same run served by `quillmar --serve`:
//  - the bare floor: the same rows sent with `notes_db_bulk_insert` in batches of 50 over the
//    same page's bridge, plus one `cp` of the image folder;
//  - the durable floor: the same rows inserted the same way, plus the note files written by
//    this script as flushed as the import leaves them: `.noteinfo`, body and image each
//    flushed, the folder of the first two flushed once (4 flushes a note).
//
//   npm --prefix ui run bench:note-import   (QUILLMAR_BENCH_NOTES, default 1000;
//                                            QUILLMAR_BENCH_ROUNDS, default 5)
//
// The three go in alternated order, each round into fresh notebooks, after one untimed
// import that the floors take their rows and files from; the medians are printed with the
// calls the page made per note, the round trip of one file-service call and the machine's
// load. It runs under vitest only to load TypeScript and asserts nothing. The page is driven
// over a bare DevTools connection (lib/bareChromium.ts). Run the program under `strace -f -e trace=fsync,fdatasync` to count
// the flushes of each side.

import { execFileSync } from 'node:child_process';
import {
  closeSync,
  copyFileSync,
  fsyncSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  writeFileSync,
  writeSync,
} from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { benchNotebook, withNoteImportPage } from './lib/noteImportBenchPage';
import { percentile } from './lib/percentile';

const NOTES = Number(process.env.QUILLMAR_BENCH_NOTES ?? 1000);
const ROUNDS = Number(process.env.QUILLMAR_BENCH_ROUNDS ?? 5);
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const load = () =>
  loadavg()
    .map((n) => n.toFixed(2))
    .join(' ');
const median = (xs: number[]) => percentile(xs, 50);

interface RunOutcome {
  parseMs: number;
  importMs: number;
  result: { importedCount: number; attachmentsImported: number; errors: string[] };
  readCalls: Record<string, number>;
  importCalls: Record<string, number>;
}

/** One imported note's files as the durable floor writes them again. */
interface NoteFiles {
  id: string;
  noteinfo: string;
  body: string;
  image: { source: string; name: string };
}

function writeFlushed(path: string, data: string): void {
  const fd = openSync(path, 'wx');
  try {
    writeSync(fd, data);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
}

/** Flushes a file or a folder. */
function flushFile(path: string): void {
  const fd = openSync(path, 'r');
  try {
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
}

/** The note files written one after another, each flushed, and the folder of the body and `.noteinfo` flushed once. */
function writeDurably(notebook: string, notes: readonly NoteFiles[]): void {
  const shard = join(notebook, 'shard_0001');
  for (const n of notes) {
    const data = join(shard, n.id, '._data');
    const images = join(shard, n.id, 'resources', 'images');
    mkdirSync(data, { recursive: true });
    mkdirSync(images, { recursive: true });
    writeFlushed(join(data, '.noteinfo'), n.noteinfo);
    writeFlushed(join(data, 'note.note'), n.body);
    flushFile(data);
    copyFileSync(n.image.source, join(images, n.image.name));
    flushFile(join(images, n.image.name));
  }
}

/** The files of every note of an imported notebook, the image taken from the source folder. */
function readImported(notebook: string, ids: readonly string[], pics: string): NoteFiles[] {
  return ids.map((id) => {
    const folder = join(notebook, 'shard_0001', id);
    const [name] = readdirSync(join(folder, 'resources', 'images'));
    return {
      id,
      noteinfo: readFileSync(join(folder, '._data', '.noteinfo'), 'utf8'),
      body: readFileSync(join(folder, '._data', 'note.note'), 'utf8'),
      image: { source: join(pics, name), name },
    };
  });
}

const perNote = (counts: Record<string, number>) =>
  Object.entries(counts)
    .sort((a, b) => b[1] - a[1])
    .map(([cmd, n]) => `${cmd} ${(n / NOTES).toFixed(2)}`)
    .join(', ');

it(
  'importNotes of Markdown files with images against bare batched inserts and cp, and against the same files written durably',
  { timeout: 3_600_000 },
  async () => {
    const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-import-'));
    await withNoteImportPage(dir, async (page) => {
      const source = join(dir, 'source');
      const pics = join(source, 'pics');
      mkdirSync(pics, { recursive: true });
      const paths: string[] = [];
      for (let i = 0; i < NOTES; i++) {
        // each image differs, so that nothing is shared between the copies
        writeFileSync(join(pics, `p${i}.png`), Buffer.concat([PNG, Buffer.from(`image ${i} ${'x'.repeat(2000)}`)]));
        const path = join(source, `note${i}.md`);
        writeFileSync(
          path,
          `---\ntitle: Note ${i}\ndate: 2024-03-${String(1 + (i % 28)).padStart(2, '0')}\ntags: [bench, "n${i % 10}"]\n---\n# Note ${i}\n\n${'Some **text** with a [link](https://example.com). '.repeat(8)}\n\n![p](pics/p${i}.png)\n\n- one\n- two #tag${i % 5}\n`,
        );
        paths.push(path);
      }
      const notebook = (name: string) => benchNotebook(dir, name);
      const importInto = (nb: string) =>
        page.evaluate<RunOutcome>(`window.noteImportBench.run(${JSON.stringify(paths)}, ${JSON.stringify(nb)})`);
      const insertInto = (nb: string) =>
        page.evaluate<number>(`window.noteImportBench.floor(${JSON.stringify(nb)}).catch((e) => { throw new Error(String(e)); })`);

      // the untimed import the floors take their rows and files from
      const seed = notebook('seed');
      const first = await importInto(seed);
      const ids = await page.evaluate<string[]>(
        `window.noteImportBench.prepare(${JSON.stringify(seed)}).catch((e) => { throw new Error(String(e)); })`,
      );
      const files = readImported(seed, ids, pics);

      const loadBefore = load();
      const ours: RunOutcome[] = [];
      const bare: number[] = [];
      const durable: number[] = [];
      const steps = {
        ours: async (r: number) => void ours.push(await importInto(notebook(`imported${r}`))),
        bare: async (r: number) => {
          const nb = notebook(`bare${r}`);
          const insertMs = await insertInto(nb);
          const t = performance.now();
          execFileSync('cp', ['-r', pics, join(nb, 'pics')]);
          bare.push(insertMs + (performance.now() - t));
        },
        durable: async (r: number) => {
          const nb = notebook(`durable${r}`);
          const insertMs = await insertInto(nb);
          const t = performance.now();
          writeDurably(nb, files);
          durable.push(insertMs + (performance.now() - t));
        },
      };
      for (let r = 0; r < ROUNDS; r++) {
        const order = r % 2 === 0 ? (['ours', 'bare', 'durable'] as const) : (['durable', 'bare', 'ours'] as const);
        for (const step of order) await steps[step](r);
      }
      const loadAfter = load();
      mkdirSync(join(dir, 'trips'));
      const trips = await page.evaluate<{ exists: number; createNew: number; replace: number }>(
        `window.noteImportBench.roundTrips(${JSON.stringify(join(dir, 'trips'))}, 200)`,
      );

      const last = ours[ours.length - 1];
      const { result } = last;
      const importMs = median(ours.map((o) => o.importMs));
      const bareMs = median(bare);
      const durableMs = median(durable);
      console.log(
        `note import bench, ${NOTES} Markdown files with ${NOTES} images, ${ROUNDS} alternated rounds (${result.importedCount} imported, ${result.attachmentsImported} attachments, ${result.errors.length} errors ${JSON.stringify([...first.result.errors, ...result.errors])}):\n` +
          `  medians: read and parse ${median(ours.map((o) => o.parseMs)).toFixed(0)} ms, whole import ${importMs.toFixed(0)} ms; bare batched inserts and cp ${bareMs.toFixed(0)} ms; batched inserts and the files written durably ${durableMs.toFixed(0)} ms\n` +
          `  ratio ${(importMs / bareMs).toFixed(2)}x against the bare floor (goal 3x), ${(importMs / durableMs).toFixed(2)}x against the durable floor\n` +
          `  rounds: import ${ours.map((o) => o.importMs.toFixed(0)).join(' ')}; bare ${bare.map((n) => n.toFixed(0)).join(' ')}; durable ${durable.map((n) => n.toFixed(0)).join(' ')}\n` +
          `  calls per note: reading ${perNote(last.readCalls)}; importing ${perNote(last.importCalls)}\n` +
          `  one file-service call, median round trip: a look ${trips.exists.toFixed(2)} ms, a new file written ${trips.createNew.toFixed(2)} ms, a file replaced ${trips.replace.toFixed(2)} ms\n` +
          `  load average before ${loadBefore}, after ${loadAfter}`,
      );
    });
  },
);
