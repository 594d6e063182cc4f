// A page with nothing but the note import, for the benchmark: the run and the bare calls it
// is compared with go through the page's own bridge to the program.

import { getBridge, setBridge } from '../../client/bridge';
import { notesDbBulkInsert, notesDbLoadNoteContent } from '../../client/commands';
import { notesDbLoadAllMeta, notesDbOpen } from '../../client/commandWrappers';
import { call } from '../../client/invoke';
import type { NoteRow } from '../../client/records';
import * as S from '../../client/sessions';
import { fs } from '../../client/shell';
import { DEFAULT_IMPORT_OPTIONS, importNotes, readNoteFiles } from '../../features/noteImport';

S.installNotesDbSessions(() => undefined);
S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));

const rows: NoteRow[] = [];

// Each call the page makes, counted by command while a run goes on.
const calls = new Map<string, number>();
const bridge = getBridge();
setBridge({ ...bridge, invoke: (cmd, args) => (calls.set(cmd, (calls.get(cmd) ?? 0) + 1), bridge.invoke(cmd, args)) });

(window as unknown as { noteImportBench: unknown }).noteImportBench = {
  call,
  /** The files read and imported; the times of both parts, the calls of each and the outcome. */
  async run(paths: string[], notebookPath: string) {
    calls.clear();
    const t = performance.now();
    const notes = await readNoteFiles(paths, Date.now());
    const parseMs = performance.now() - t;
    const readCalls = Object.fromEntries(calls);
    calls.clear();
    const result = await importNotes(notes, DEFAULT_IMPORT_OPTIONS, {
      notebook: { id: 'nb-bench', path: notebookPath, isEncrypted: false },
      hasKey: false,
      texts: (k) => k,
    });
    return {
      parseMs,
      importMs: performance.now() - t,
      result: { ...result, errors: result.errors.slice(0, 3) },
      readCalls,
      importCalls: Object.fromEntries(calls),
    };
  },
  /** The median round trips of one file-service call: a look, a new file's write, a whole file's replacement. */
  async roundTrips(dir: string, count: number) {
    const times = async (fn: (i: number) => Promise<unknown>) => {
      const ms: number[] = [];
      for (let i = 0; i < count; i++) {
        const t = performance.now();
        await fn(i);
        ms.push(performance.now() - t);
      }
      return ms.sort((a, b) => a - b)[Math.floor(count / 2)];
    };
    return {
      exists: await times(() => fs.exists(dir)),
      createNew: await times((i) => fs.writeTextFile(`${dir}/new${i}`, 'x', { createNew: true })),
      replace: await times((i) => fs.writeTextFile(`${dir}/new${i}`, 'y')),
    };
  },
  /** The floor of one file's import: its bytes read and written again through the same file service; the time. */
  async readWrite(path: string, out: string) {
    const t = performance.now();
    await fs.writeFile(out, await fs.readFile(path));
    return performance.now() - t;
  },
  /** Takes the rows of an imported notebook for the floor to insert (not timed). */
  async prepare(from: string) {
    rows.length = 0;
    for (const m of await notesDbLoadAllMeta(from, { deriveThumbnails: false })) {
      const content = (await notesDbLoadNoteContent(from, { noteId: m.id })) ?? '';
      rows.push({
        id: m.id,
        title: m.title,
        content,
        tags: m.tags,
        theme: m.theme,
        is_pinned: false,
        folio_id: null,
        sort_order: null,
        thumbnail_src: m.thumbnail_src,
        created_at: m.created_at,
        updated_at: m.updated_at,
        preview: m.preview,
        shard_num: 1,
      });
    }
    return rows.map((r) => r.id);
  },
  /** The prepared rows written into another notebook in batches of 50 through the same database calls as the import; the time of the inserts. */
  async floor(to: string) {
    const t = performance.now();
    await notesDbOpen(to, { allowCreate: true });
    for (let i = 0; i < rows.length; i += 50) await notesDbBulkInsert(to, { rows: rows.slice(i, i + 50) });
    return performance.now() - t;
  },
};
