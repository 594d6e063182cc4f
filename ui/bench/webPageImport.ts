// Importing one web page of about 1 MB (an encyclopedia-like article: a head of styles and
// scripts, navigation, an infobox table, sections of paragraphs thick with links and marks,
// lists, figures with srcset, references) into a plain notebook in Debian's Chromium, the file
// read and parsed as the dialog does and then `importNotes`, against its floor in the same
// run: the same file's bytes read and written again through the same page's file service.
//
//   npm --prefix ui run bench:web-page-import   (QUILLMAR_BENCH_ROUNDS, default 5;
//                                                QUILLMAR_BENCH_PAGE_KB, default 1024)
//
// With QUILLMAR_BENCH_PROFILE set, the page is built unminified and one more import runs under
// the DevTools profiler; the functions that took most of it are printed.
//
// The two go in alternated order, each round into a fresh notebook; the medians, the ratio and
// the machine's load are printed. It runs under vitest only to load TypeScript and asserts
// nothing. The page is the note import benchmark's (noteImportPage), driven over a bare
// DevTools connection.

import { mkdtempSync, statSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { it } from 'vitest';
import { benchNotebook, withNoteImportPage } from './lib/noteImportBenchPage';
import { percentile } from './lib/percentile';

const ROUNDS = Number(process.env.QUILLMAR_BENCH_ROUNDS ?? 5);
const PAGE_BYTES = Number(process.env.QUILLMAR_BENCH_PAGE_KB ?? 1024) * 1024;
const load = () =>
  loadavg()
    .map((n) => n.toFixed(2))
    .join(' ');
const median = (xs: number[]) => percentile(xs, 50);
const PROFILE = !!process.env.QUILLMAR_BENCH_PROFILE;

interface CpuProfile {
  nodes: { id: number; callFrame: { functionName: string; url: string; lineNumber: number }; children?: number[] }[];
  samples: number[];
  timeDeltas: number[];
}

/** The functions of a profile by their own time, and by the time under them, the largest first. */
function profileSummary(profile: CpuProfile, top: number): string {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map<number, number>();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const own = new Map<string, number>();
  const total = new Map<string, number>();
  const name = (id: number) => {
    const f = byId.get(id)!.callFrame;
    return `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
  };
  profile.samples.forEach((id, i) => {
    const ms = (profile.timeDeltas[i] ?? 0) / 1000;
    own.set(name(id), (own.get(name(id)) ?? 0) + ms);
    const seen = new Set<string>();
    for (let at: number | undefined = id; at !== undefined; at = parent.get(at)) {
      const key = name(at);
      if (!seen.has(key)) total.set(key, (total.get(key) ?? 0) + ms);
      seen.add(key);
    }
  });
  const list = (m: Map<string, number>) =>
    [...m]
      .sort((a, b) => b[1] - a[1])
      .slice(0, top)
      .map(([k, v]) => `    ${v.toFixed(0).padStart(6)} ms  ${k}`)
      .join('\n');
  return `  own time:\n${list(own)}\n  time under:\n${list(total)}`;
}

/** Words from a fixed seed, so that every run reads the same page. */
function words(seed: number): () => string {
  const vocabulary =
    'the of river city council was built in century north trade harbour bridge market church school railway station population census museum garden district mayor festival wool mill canal'.split(
      ' ',
    );
  let x = seed;
  return () => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return vocabulary[x % vocabulary.length]!;
  };
}

/** An article page of at least `bytes` bytes, in the shape of pages saved from a wiki. */
export function articlePage(bytes: number): string {
  const word = words(7);
  const sentence = (n: number) => Array.from({ length: n }, word).join(' ');
  const head = [
    '<!DOCTYPE html>',
    '<html class="client-nojs" lang="en" dir="ltr"><head><meta charset="UTF-8"><title>Millbridge - Wikipedia</title>',
    `<style>${'.mw-body h2{border-bottom:1px solid #a2a9b1;color:#000;background-color:#ffaaaa}.infobox td{padding:0.2em}'.repeat(200)}</style>`,
    `<script>var RLCONF={"wgPageName":"Millbridge","wgTitle":"Millbridge"};${'(function(){var a=document.getElementsByTagName("a");for(var i=0;i<a.length;i++){a[i].dataset.x=i;}})();'.repeat(150)}</script>`,
    '<link rel="stylesheet" href="/w/load.php?lang=en&amp;modules=site.styles"></head>',
    '<body class="mediawiki ltr skin-vector"><div id="mw-navigation"><nav id="p-navigation"><ul>',
    ...Array.from(
      { length: 60 },
      (_, i) => `<li id="n-${i}"><a href="/wiki/Portal:${i}" title="Portal ${i}"><span>${sentence(2)}</span></a></li>`,
    ),
    '</ul></nav></div><div id="content" class="mw-body" role="main"><h1 id="firstHeading" class="firstHeading">Millbridge</h1>',
    '<div id="toc" class="toc"><ul>',
    ...Array.from(
      { length: 40 },
      (_, i) =>
        `<li class="toclevel-1"><a href="#Section_${i}"><span class="tocnumber">${i + 1}</span> <span class="toctext">${sentence(3)}</span></a></li>`,
    ),
    '</ul></div>',
    '<table class="infobox vcard"><tbody>',
    ...Array.from(
      { length: 30 },
      (_, i) =>
        `<tr><th scope="row" class="infobox-label" style="text-align:left">${sentence(2)}</th><td class="infobox-data"><a href="/wiki/Item_${i}">${sentence(3)}</a><sup id="cite_ref-${i}" class="reference"><a href="#cite_note-${i}">[${i}]</a></sup></td></tr>`,
    ),
    '</tbody></table>',
  ];
  const sections: string[] = [];
  let size = head.join('\n').length;
  for (let s = 0; size < bytes - 20_000; s++) {
    const parts = [
      `<h2><span class="mw-headline" id="Section_${s}">${sentence(3)}</span><span class="mw-editsection"><a href="/w/index.php?title=Millbridge&amp;action=edit&amp;section=${s}">edit</a></span></h2>`,
    ];
    for (let p = 0; p < 6; p++) {
      const pieces = Array.from({ length: 8 }, (_, k) => {
        const n = s * 100 + p * 10 + k;
        if (k % 4 === 0) return `<a href="/wiki/Topic_${n}" title="Topic ${n}">${sentence(2)}</a> ${sentence(9)}`;
        if (k % 4 === 1) return `<b>${sentence(2)}</b> ${sentence(7)}<sup class="reference"><a href="#cite_note-${n}">[${n}]</a></sup>`;
        if (k % 4 === 2) return `<i>${sentence(3)}</i> ${sentence(8)} #${word()}`;
        return `<span style="color:#202122">${sentence(6)}</span>`;
      });
      parts.push(`<p>${pieces.join(' ')}.</p>`);
    }
    parts.push(
      `<ul>${Array.from({ length: 6 }, () => `<li>${sentence(6)} <a href="https://example.org/${word()}">${sentence(2)}</a></li>`).join('')}</ul>`,
    );
    if (s % 3 === 0)
      parts.push(
        `<figure class="mw-default-size"><a href="/wiki/File:Mill_${s}.jpg" class="image"><img src="//upload.example.org/thumb/Mill_${s}.jpg/220px-Mill_${s}.jpg" srcset="//upload.example.org/thumb/Mill_${s}.jpg/330px.jpg 1.5x, //upload.example.org/thumb/Mill_${s}.jpg/440px.jpg 2x" width="220" height="147" alt="${sentence(3)}"></a><figcaption>${sentence(8)}</figcaption></figure>`,
      );
    if (s % 4 === 0)
      parts.push(
        `<table class="wikitable"><tbody>${Array.from({ length: 8 }, (_, r) => `<tr>${Array.from({ length: 5 }, () => `<td>${r === 0 ? '<b>' : ''}${sentence(2)}${r === 0 ? '</b>' : ''}</td>`).join('')}</tr>`).join('')}</tbody></table>`,
      );
    const text = parts.join('\n');
    sections.push(text);
    size += text.length;
  }
  const refs = `<div class="reflist"><ol class="references">${Array.from({ length: 200 }, (_, i) => `<li id="cite_note-${i}"><a href="#cite_ref-${i}">^</a> <cite class="citation web"><a class="external text" href="https://example.org/ref/${i}">${sentence(5)}</a>. Retrieved 2024.</cite></li>`).join('')}</ol></div>`;
  const foot = `</div><footer id="footer"><ul>${Array.from({ length: 20 }, (_, i) => `<li><a href="/wiki/Footer_${i}">${sentence(2)}</a></li>`).join('')}</ul></footer><script>${'RLQ.push(function(){mw.loader.load("site");});'.repeat(100)}</script></body></html>`;
  return [...head, ...sections, refs, foot].join('\n');
}

it('importNotes of a 1 MB web page against reading and writing its file', { timeout: 1_800_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-webpage-'));
  await withNoteImportPage(
    dir,
    async (page) => {
      const file = join(dir, 'Millbridge.html');
      writeFileSync(file, articlePage(PAGE_BYTES));
      const notebook = (name: string) => benchNotebook(dir, name);
      type Outcome = { parseMs: number; importMs: number; result: { importedCount: number; errors: string[] } };
      const importInto = (nb: string) =>
        page.evaluate<Outcome>(`window.noteImportBench.run(${JSON.stringify([file])}, ${JSON.stringify(nb)})`);
      const readWrite = (out: string) =>
        page.evaluate<number>(
          `window.noteImportBench.readWrite(${JSON.stringify(file)}, ${JSON.stringify(out)}).catch((e) => { throw new Error(String(e)); })`,
        );

      // one untimed round of each warms the page's code
      await importInto(notebook('warm'));
      await readWrite(join(dir, 'warm.html'));
      const loadBefore = load();
      const ours: Outcome[] = [];
      const floor: number[] = [];
      for (let r = 0; r < ROUNDS; r++) {
        const steps = [
          async () => void ours.push(await importInto(notebook(`imported${r}`))),
          async () => void floor.push(await readWrite(join(dir, `copy${r}.html`))),
        ];
        for (const step of r % 2 === 0 ? steps : steps.reverse()) await step();
      }
      const loadAfter = load();
      const last = ours[ours.length - 1]!;
      const importMs = median(ours.map((o) => o.importMs));
      const floorMs = median(floor);
      console.log(
        `web page import bench, one page of ${statSync(file).size} bytes, ${ROUNDS} alternated rounds (${last.result.importedCount} imported, errors ${JSON.stringify(last.result.errors)}):\n` +
          `  medians: read and parse ${median(ours.map((o) => o.parseMs)).toFixed(0)} ms, whole import ${importMs.toFixed(0)} ms; the file read and written ${floorMs.toFixed(1)} ms\n` +
          `  ratio ${(importMs / floorMs).toFixed(1)}x against the floor\n` +
          `  rounds: import ${ours.map((o) => o.importMs.toFixed(0)).join(' ')}; floor ${floor.map((n) => n.toFixed(1)).join(' ')}\n` +
          `  load average before ${loadBefore}, after ${loadAfter}`,
      );
      if (PROFILE) {
        await page.send('Profiler.enable');
        await page.send('Profiler.setSamplingInterval', { interval: 200 });
        await page.send('Profiler.start');
        await importInto(notebook('profiled'));
        const { profile } = (await page.send('Profiler.stop')) as { profile: CpuProfile };
        console.log(`profile of one more import:\n${profileSummary(profile, 25)}`);
      }
    },
    !PROFILE,
  );
});
