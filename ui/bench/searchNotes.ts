// `searchNotes` over an in-memory index of 10,000 notes against a plain loop of `includes`
// over the same texts; the two are interleaved in one run.
//
//   npm --prefix ui run bench:search-notes        (QUILLMAR_BENCH_RUNS, default 200)
//
// It runs under vitest only to load TypeScript; it prints p50 and p95 and asserts nothing.

import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { createAppStore } from '../frame/store';
import type { NoteEntry } from '../state/noteEntry';
import { searchServices, type SearchIndexEntry } from '../storage/search';
import { notebookRecord } from '../tests/storeRecords';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 200);
const NOTES = 10_000;
const WORDS = ['river', 'stone', 'garden', 'letter', 'window', 'harbour', 'lantern', 'meadow', 'copper', 'thread'];

function percentile(xs: number[], p: number): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]!;
}

function text(i: number, words: number): string {
  const out: string[] = [];
  for (let w = 0; w < words; w++) out.push(WORDS[(i * 7 + w * 3) % WORDS.length]!);
  return out.join(' ');
}

it('searchNotes against a loop of includes', { timeout: 600_000 }, async () => {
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
  const search = searchServices(store);
  await search.beginSearchSession();
  const index: SearchIndexEntry[] = Array.from({ length: NOTES }, (_, i) => {
    const note = {
      id: `n${i}`,
      notebookId: 'NB',
      title: `${text(i, 3)} ${i}`,
      content: '',
      preview: '',
      tags: [WORDS[i % WORDS.length]!],
      createdAt: '',
      updatedAt: '',
      resources: { files: 0, images: 0 },
      memberFolioIds: [],
    } as unknown as NoteEntry;
    // About 1,500 characters of body; one note in 500 holds the rare word.
    const plain = `${text(i, 200)}${i % 500 === 0 ? ' quokka' : ''}`;
    return { note, notebookName: 'Book', plain, rev: '' };
  });
  store.setState({
    notebooks: [notebookRecord({ id: 'NB', path: '/bench', name: 'Book' })],
    selectedNotebookId: 'NB',
    isFullyLoaded: new Map([['NB', true]]),
    _searchIndex: index,
  });
  for (const q of ['quokka', 'garden']) {
    const bare: number[] = [];
    const full: number[] = [];
    for (let i = 0; i < RUNS + 20; i++) {
      let t = performance.now();
      const hits: SearchIndexEntry[] = [];
      for (const e of index) if (e.plain.includes(q)) hits.push(e);
      const b = performance.now() - t;
      t = performance.now();
      const r = await search.searchNotes(q);
      const s = performance.now() - t;
      if (i === 0) console.log(`query "${q}": loop ${hits.length} hits, searchNotes ${r.length} results`);
      if (i >= 20) {
        bare.push(b);
        full.push(s);
      }
    }
    const f = (x: number) => x.toFixed(3);
    const b50 = percentile(bare, 50);
    const s50 = percentile(full, 50);
    console.log(
      `searchNotes bench "${q}", ${NOTES} notes, ${RUNS} runs (ms): includes loop p50 ${f(b50)} p95 ${f(percentile(bare, 95))}; searchNotes p50 ${f(s50)} p95 ${f(percentile(full, 95))}; p50 ratio ${(s50 / b50).toFixed(2)}x (goal 3x)`,
    );
  }
});
