// Copying a plain note with 200 attachments of 100 KB into an encrypted notebook
// (`moveNoteToNotebook` of ui/storage), against the bare `encrypt_file_to_v2` calls of the
// same 200 files over the same bridge (the floor), one after another as the copy makes them;
// the two are interleaved in one run of `quillmar --serve`.
//
//   npm --prefix ui run bench:note-copy     (QUILLMAR_BENCH_RUNS, default 8)
//
// It runs under vitest only to load TypeScript; it prints p50 and p95 and asserts nothing.

import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { grantFsScope } from '../client/commands';
import { call } from '../client/invoke';
import { installNotesDbSessions, notesDbOpen, notesDbOpenForNotebook, registerNotesDbKeyProvider } from '../client/sessions';
import type { NoteEntry } from '../state/noteEntry';
import { createNote } from '../storage/noteBodies';
import { moveNoteToNotebook, type CopyNotebook } from '../storage/noteCopy';
import { setDeviceInstallIdSource } from '../storage/resourceList';
import { startServe } from '../tests/serveHost';
import { percentile } from './lib/percentile';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 8);
const WARMUP = 1;
const FILES = 200;
const SIZE = 100 * 1024;

it(
  'copying a note with 200 attachments into an encrypted notebook against bare encrypt_file_to_v2 calls',
  { timeout: 1_800_000 },
  async () => {
    const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-copy-'));
    const host = await startServe({ barePages: ['index.html'] });
    try {
      setBridge(await host.connect('/'));
      await grantFsScope({ path: dir });
      setDeviceInstallIdSource(() => 'bench');
      const vault = join(dir, 'vault');
      const from: CopyNotebook = { id: 'nbPlain', path: join(vault, 'Plain'), isEncrypted: false };
      const to: CopyNotebook = { id: 'nbEnc', path: join(vault, 'Enc'), isEncrypted: true, fileExtension: '.dat' };
      for (const nb of [from, to]) mkdirSync(nb.path, { recursive: true });
      writeFileSync(join(from.path, '.notebookinfo'), JSON.stringify({ id: from.id }));
      const key = await call('create_and_register_notebook_key', { notebookId: to.id, password: 'pw' });
      writeFileSync(
        join(to.path, '.notebookinfo'),
        JSON.stringify({ id: to.id, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: '.dat' } }),
      );
      installNotesDbSessions();
      registerNotesDbKeyProvider((path) => (path === to.path ? { kind: 'unlocked-notebook', notebookId: to.id } : { kind: 'plain' }));
      await notesDbOpen(from.path, { allowCreate: true });
      await notesDbOpenForNotebook(to.path, to.id, undefined, { allowCreate: true });

      const made = await createNote(from, 'Album');
      const images = join(made.path, 'resources', 'images');
      mkdirSync(images, { recursive: true });
      const names = Array.from({ length: FILES }, (_, i) => `p${String(i).padStart(3, '0')}.png`);
      for (const n of names) writeFileSync(join(images, n), randomBytes(SIZE));
      const body = `<p>album</p>${names.map((n) => `<img src="resources/images/${n}">`).join('')}`;
      const source: NoteEntry = {
        id: made.id,
        notebookId: from.id,
        title: 'Album',
        content: body,
        preview: '',
        path: made.path,
        notePath: join(made.path, '._data', 'note.note'),
        tags: [],
        theme: 'default',
        isPinned: false,
        createdAt: new Date(made.createdAt).toISOString(),
        updatedAt: new Date(made.updatedAt).toISOString(),
        resources: { files: 0, images: FILES },
        isEncrypted: false,
        memberFolioIds: [],
        shardNum: made.shardNum,
      };
      const floorDir = join(dir, 'floor');
      const floor: number[] = [];
      const copies: number[] = [];
      for (let run = 0; run < RUNS + WARMUP; run++) {
        const out = join(floorDir, String(run));
        mkdirSync(out, { recursive: true });
        let t = performance.now();
        for (let i = 0; i < FILES; i++) {
          await call('encrypt_file_to_v2', {
            sourcePath: join(images, names[i]!),
            destPath: join(out, `f${i}.dat`),
            mimeType: 'image/png',
            originalName: names[i]!,
            notebookId: to.id,
          });
        }
        const f = performance.now() - t;
        rmSync(out, { recursive: true, force: true });
        await new Promise((r) => setTimeout(r, 50));
        t = performance.now();
        const copy = await moveNoteToNotebook(source, from, to, vault, () => undefined, new AbortController().signal);
        const c = performance.now() - t;
        if (readdirSync(join(copy.path, '._data', 'res_0001')).filter((n) => n.endsWith('.dat')).length !== FILES)
          throw new Error('the copy did not write every attachment');
        rmSync(copy.path, { recursive: true, force: true });
        await new Promise((r) => setTimeout(r, 50));
        if (run >= WARMUP) {
          floor.push(f);
          copies.push(c);
        }
      }
      const p = (xs: number[], q: number) => percentile(xs, q).toFixed(0);
      const ratio = percentile(copies, 50) / percentile(floor, 50);
      console.log(`[bench] note copy, ${FILES} x ${SIZE / 1024} KB into an encrypted notebook, ${RUNS} runs`);
      console.log(`  bare encrypt_file_to_v2 x${FILES}: p50 ${p(floor, 50)} ms, p95 ${p(floor, 95)} ms`);
      console.log(`  moveNoteToNotebook:            p50 ${p(copies, 50)} ms, p95 ${p(copies, 95)} ms`);
      console.log(`  ratio (p50): ${ratio.toFixed(2)}x (goal 1.3x)`);
    } finally {
      setBridge(null);
      registerNotesDbKeyProvider(null);
      setDeviceInstallIdSource(null);
      await host.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  },
);
