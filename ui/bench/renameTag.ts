// `renameTagAcrossAllNotes` of a tag carried by 2,000 of 10,000 notes of a plain notebook
// served by `quillmar --serve`, against the floor: a bare `notes_db_save_note_if_base` of the
// same rewritten rows through the same bridge, in the same run.
//
//   npm --prefix ui run bench:rename-tag      (QUILLMAR_BENCH_RUNS, default 3)
//
// Each run renames back and forth so that every run rewrites the same 2,000 bodies. It runs
// under vitest only to load TypeScript; it prints the medians and asserts nothing.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { grantFsScope, notesDbLoadNoteContent } from '../client/commands';
import { notesDbLoadAllMeta, notesDbSaveNoteIfBase } from '../client/commandWrappers';
import { installNotesDbSessions, registerNotesDbKeyProvider } from '../client/sessions';
import type { NoteRow } from '../client/records';
import { createAppStore } from '../frame/store';
import { noteEntryFromMeta, type NoteEntry } from '../state/noteEntry';
import { rewriteHashtags } from '../organise/tags';
import { bodySha256 } from '../storage/saveBase';
import { buildNoteRow } from '../storage/saveStorage';
import { seedNotebook } from '../tests/noteSeed';
import { startServe } from '../tests/serveHost';
import { percentile } from './lib/percentile';
import { notebookRecord } from '../tests/storeRecords';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 3);
const NOTES = Number(process.env.QUILLMAR_BENCH_NOTES ?? 10_000);
const TAGGED = NOTES / 5;
const load = () =>
  loadavg()
    .map((n) => n.toFixed(2))
    .join(' ');
const carries = (i: number) => i % (NOTES / TAGGED) === 0;
const body = (i: number, tag: string) =>
  carries(i) ? `<p>note ${i} #${tag}。 and #${tag}x</p><p><code>#${tag}</code></p>` : `<p>note ${i} plain text</p>`;

it('renameTagAcrossAllNotes over 2,000 of 10,000 notes against bare notes_db_save_note_if_base', { timeout: 1_800_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-tag-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await grantFsScope({ path: dir });
    const nb = notebookRecord({ id: 'nb', path: join(dir, 'nb'), name: 'Bench' });
    await seedNotebook(nb.path, NOTES, { content: (i) => body(i, 'tag0'), tags: (i) => (carries(i) ? ['tag0'] : []) });
    const metas = await notesDbLoadAllMeta(nb.path, { overrideKey: 'plain' });
    const entries = metas.map((m) => noteEntryFromMeta(m, { id: nb.id, path: nb.path, isEncrypted: false }));
    for (const e of entries) if (e.tags.length > 0) mkdirSync(e.path, { recursive: true });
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
    store.setState({ notebooks: [nb], notes: entries, selectedNotebookId: nb.id, isFullyLoaded: new Map([[nb.id, true]]) });

    const bare: number[] = [];
    const renames: number[] = [];
    const loadBefore = load();
    const byId = new Map(entries.map((e) => [e.id, e]));
    for (let run = 0; run < RUNS; run++) {
      const from = `tag${2 * run}`;
      const mid = `tag${2 * run + 1}`;
      const to = `tag${2 * run + 2}`;
      // The floor: the rewritten rows of the same 2,000 notes, each saved bare.
      const tagged = entries.filter((n) => n.tags.length > 0);
      const bodies = new Map<string, string>();
      for (const n of tagged) bodies.set(n.id, (await notesDbLoadNoteContent(nb.path, { noteId: n.id }, { overrideKey: 'plain' })) ?? '');
      const rows: NoteRow[] = tagged.map((n) => ({
        ...buildNoteRow({ ...byId.get(n.id)!, content: rewriteHashtags(bodies.get(n.id)!, from, mid), tags: [mid] }, false, Date.now()),
        id: n.id,
      }));
      const stamps = new Map((await notesDbLoadAllMeta(nb.path, { overrideKey: 'plain' })).map((m) => [m.id, m.updated_at]));
      const shas = new Map(await Promise.all(rows.map(async (row) => [row.id, await bodySha256(bodies.get(row.id)!)] as const)));
      let t = performance.now();
      for (const row of rows) {
        const r = await notesDbSaveNoteIfBase(
          nb.path,
          row,
          { updated_at: stamps.get(row.id) ?? null, content_sha256: shas.get(row.id)! },
          { overrideKey: 'plain' },
        );
        if (r.status === 'conflict') throw new Error(`floor row ${row.id} not written`);
      }
      bare.push(performance.now() - t);
      // The store holds the notebook as a full load of its rows gives it (bodies not in memory).
      const loaded = (await notesDbLoadAllMeta(nb.path, { overrideKey: 'plain' })).map((m) =>
        noteEntryFromMeta(m, { id: nb.id, path: nb.path, isEncrypted: false }),
      );
      // The floor's rows carry the new list too; the body save keeps the stored column, so the entries take it here.
      const renamed = new Set(rows.map((r) => r.id));
      store.setState({
        notes: loaded.map((n) => (renamed.has(n.id) ? { ...n, tags: [mid] } : n)),
        isFullyLoaded: new Map([[nb.id, true]]),
      });
      t = performance.now();
      await store.getState().renameTagAcrossAllNotes(mid, to);
      renames.push(performance.now() - t);
      const error = store.getState().error;
      if (error) throw new Error(`run ${run}: ${error}`);
      const stored = await notesDbLoadAllMeta(nb.path, { overrideKey: 'plain' });
      const done = stored.filter((m) => m.tags === JSON.stringify([to])).length;
      const inMemory = (store.getState().notes as NoteEntry[]).filter((n) => n.tags.includes(to)).length;
      if (done !== TAGGED) throw new Error(`run ${run}: ${done} stored rows renamed, ${inMemory} in memory`);
      // The bodies must be rewritten on disk too, not only the tag lists.
      let rewritten = 0;
      for (const n of tagged)
        if ((await notesDbLoadNoteContent(nb.path, { noteId: n.id }, { overrideKey: 'plain' }))?.includes(`#${to}。`)) rewritten++;
      if (rewritten !== TAGGED) throw new Error(`run ${run}: ${rewritten} of ${TAGGED} stored bodies rewritten`);
      if (process.env.BENCH_DEBUG) console.log(`run ${run}: ${inMemory} renamed in memory`);
    }
    const b = percentile(bare, 50);
    const r = percentile(renames, 50);
    console.log(
      `rename-tag bench, ${RUNS} runs, ${TAGGED} of ${NOTES} notes (ms): bare save_note_if_base p50 ${b.toFixed(0)}; renameTagAcrossAllNotes p50 ${r.toFixed(0)}; ratio ${(r / b).toFixed(2)}x (goal 1.5x); load average before ${loadBefore}, after ${load()}`,
    );
  } finally {
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
