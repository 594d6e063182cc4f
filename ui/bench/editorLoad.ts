// Loading a 2 MB note (2,000 paragraphs, 200 images, 50 tables) into the note editor until
// the frame after it is painted, against the framework's bare setContent of the same HTML
// on the same schema (the floor), in Debian's Chromium, alternating runs in one page. A second
// floor sets the body with the image addresses the editor shows: the stored addresses name no
// file, and the host answers them with its own page, which the browser keeps and hands out
// again at once, while the note's image files are asked for anew on every load (the host
// lets no browser keep them); this one makes the same requests as the editor.
// Then larger cases, each against the same floor for its own content:
// - switching from a short note to one of 1, 2, 5 and 10 MB (headings, links, confirmed
//   hashtags), with the time per MB of each size, which stays flat when the cost is linear;
// - pasting 5 MB of plain text (addresses and hashtags among its lines) at the end of a
//   short note, against setContent of the paragraphs the paste makes.
//
//   npm --prefix ui run bench:editor-load
//   (QUILLMAR_BENCH_RUNS, default 9; QUILLMAR_BENCH_LARGE_RUNS for the larger cases, default 5;
//   QUILLMAR_BENCH_SWITCH_MB, the switch sizes in MB, default "1,2,5,10")
//
// Runs under vitest only to load TypeScript; it asserts nothing about speed.

import type { Page } from 'playwright-core';
import { it } from 'vitest';
import { localFileUrl } from '../storage/storedHtml';
import { startBuiltUi } from '../tests/browser/builtUi';

const EDITOR_PAGE = 'tests/browser/editorPage/index.html';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 9);
const LARGE_RUNS = Number(process.env.QUILLMAR_BENCH_LARGE_RUNS ?? 5);
const LARGE = 5_000_000;
const SWITCH_MB = (process.env.QUILLMAR_BENCH_SWITCH_MB ?? '1,2,5,10').split(',').map(Number);
const WORDS = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore magna aliqua ';

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

function bigNote(): string {
  const words = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore magna aliqua ';
  const text = words.repeat(8).trim();
  const parts: string[] = [];
  for (let i = 0; i < 2000; i++) {
    const image = i % 10 === 0 ? ` <img src="resources/images/img_${String(i).padStart(8, '0')}.png">` : '';
    parts.push(`<p><strong>${i}</strong> ${text}${image}</p>`);
    if (i % 40 === 39) {
      const cell = (t: string) => `<td colspan="1" rowspan="1"><p>${t}</p></td>`;
      parts.push(
        `<table style="min-width: 75px"><colgroup><col style="min-width: 25px"><col style="min-width: 25px"><col style="min-width: 25px"></colgroup><tbody>${`<tr>${cell('a')}${cell('b')}${cell('c')}</tr>`.repeat(3)}</tbody></table>`,
      );
    }
  }
  return parts.join('');
}

// A body of `size` characters: a heading every 30 blocks, a link in every 5th paragraph, the
// note's own tag "#idea" in every 10th.
function largeNote(size: number): string {
  const parts: string[] = [];
  for (let i = 0, n = 0; n < size; i++) {
    const tag = i % 10 === 0 ? ' #idea' : '';
    const link = i % 5 === 0 ? ` <a href="https://example.com/p/${i}">page ${i}</a>` : '';
    const block =
      i % 30 === 0 ? `<h2>Section ${i}</h2>` : `<p><strong>${i}</strong> ${WORDS.repeat(3)}${tag}${link} ${WORDS.repeat(2).trim()}</p>`;
    parts.push(block);
    n += block.length;
  }
  return parts.join('');
}

// 5 MB of plain text in lines: an address in every 5th line, "#idea" in every 10th.
function largeText(): string {
  const lines: string[] = [];
  for (let i = 0, n = 0; n < LARGE; i++) {
    const line = `${i} ${WORDS.repeat(3)}${i % 10 === 0 ? '#idea ' : ''}${i % 5 === 0 ? `https://example.com/p/${i} ` : ''}${WORDS.repeat(2).trim()}`;
    lines.push(line);
    n += line.length + 1;
  }
  return lines.join('\n');
}

type BenchFn = 'benchEditorLoad' | 'benchBareLoad' | 'benchEditorSwitch' | 'benchEditorPaste';
const run = (page: Page, fn: BenchFn, arg: string) =>
  page.evaluate(([f, a]) => (window as unknown as Record<BenchFn, (x: string) => Promise<number>>)[f](a), [fn, arg] as const);

// One warm-up of each, then alternating runs; the medians and their ratio.
async function compare(page: Page, runs: number, editor: [BenchFn, string], floor: string): Promise<{ e: number; b: number }> {
  await run(page, editor[0], editor[1]);
  await run(page, 'benchBareLoad', floor);
  const es: number[] = [];
  const bs: number[] = [];
  for (let i = 0; i < runs; i++) {
    es.push(await run(page, editor[0], editor[1]));
    bs.push(await run(page, 'benchBareLoad', floor));
  }
  return { e: median(es), b: median(bs) };
}

it('note editor load against bare setContent', async () => {
  const ui = await startBuiltUi({ pages: { editorPage: EDITOR_PAGE } });
  try {
    const page = await ui.context.newPage();
    const url = new URL(ui.host.url);
    url.pathname = `/${EDITOR_PAGE}`;
    await page.goto(url.toString());
    const html = bigNote();
    const images = (html.match(/<img /g) ?? []).length;
    const tables = (html.match(/<table /g) ?? []).length;
    // The note's folder as benchEditorLoad names it.
    const shown = html.replace(
      /src="(resources\/[^"]*)"/g,
      (_m, ref: string) => `src="${localFileUrl(`/bench/shard_0001/bench001/${ref}`)}"`,
    );
    const cases: [BenchFn, string][] = [
      ['benchEditorLoad', html],
      ['benchBareLoad', html],
      ['benchBareLoad', shown],
    ];
    const times: number[][] = cases.map(() => []);
    // One warm-up of each, then alternate so that all see the same page state.
    for (const [fn, body] of cases) await run(page, fn, body);
    for (let i = 0; i < RUNS; i++) {
      for (const [k, [fn, body]] of cases.entries()) times[k].push(await run(page, fn, body));
    }
    const [e, b, bs] = times.map(median);
    console.log(
      `editor load: ${(html.length / 1e6).toFixed(2)} MB, 2000 paragraphs, ${images} images, ${tables} tables, ${RUNS} runs\n` +
        `  note editor (rewrite + load + paint): median ${e.toFixed(1)} ms\n` +
        `  bare setContent + paint (floor):       median ${b.toFixed(1)} ms\n` +
        `  the same, shown image addresses:       median ${bs.toFixed(1)} ms\n` +
        `  ratio ${(e / b).toFixed(2)}x (goal within 1.3x); ${(e / bs).toFixed(2)}x against the floor with the same image requests`,
    );
    for (const mb of SWITCH_MB) {
      const note = largeNote(mb * 1_000_000);
      const switched = await compare(page, LARGE_RUNS, ['benchEditorSwitch', note], note);
      const size = note.length / 1e6;
      console.log(
        `switch to a ${size.toFixed(2)} MB note, ${LARGE_RUNS} runs\n` +
          `  note editor (show another note + paint): median ${switched.e.toFixed(1)} ms (${(switched.e / size).toFixed(1)} ms per MB)\n` +
          `  bare setContent + paint (floor):          median ${switched.b.toFixed(1)} ms (${(switched.b / size).toFixed(1)} ms per MB)\n` +
          `  ratio ${(switched.e / switched.b).toFixed(2)}x (goal within 1.3x)`,
      );
    }
    const text = largeText();
    const paragraphs = text
      .split('\n')
      .map((l) => `<p>${l}</p>`)
      .join('');
    const pasted = await compare(page, LARGE_RUNS, ['benchEditorPaste', text], paragraphs);
    console.log(
      `paste ${(text.length / 1e6).toFixed(2)} MB of text, ${LARGE_RUNS} runs\n` +
        `  note editor (paste + paint):     median ${pasted.e.toFixed(1)} ms\n` +
        `  bare setContent + paint (floor): median ${pasted.b.toFixed(1)} ms\n` +
        `  ratio ${(pasted.e / pasted.b).toFixed(2)}x`,
    );
  } finally {
    await ui.stop();
  }
}, 1_800_000);
