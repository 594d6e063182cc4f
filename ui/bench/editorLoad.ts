// Loading a 2 MB note (2,000 paragraphs, 200 images, 50 tables) into the note editor until
// the frame after it is painted, against the framework's bare setContent of the same HTML
// on the same schema (the floor), in Debian's Chromium, alternating runs in one page.
//
//   npm --prefix ui run bench:editor-load        (QUILLMAR_BENCH_RUNS, default 9)
//
// Runs under vitest only to load TypeScript; it asserts nothing about speed.

import { it } from 'vitest';
import { startBuiltUi } from '../tests/browser/builtUi';

const EDITOR_PAGE = 'tests/browser/editorPage/index.html';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 9);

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
      parts.push(`<table style="min-width: 75px"><colgroup><col style="min-width: 25px"><col style="min-width: 25px"><col style="min-width: 25px"></colgroup><tbody>${`<tr>${cell('a')}${cell('b')}${cell('c')}</tr>`.repeat(3)}</tbody></table>`);
    }
  }
  return parts.join('');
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
    const editor: number[] = [];
    const bare: number[] = [];
    // One warm-up of each, then alternate so that both see the same page state.
    await page.evaluate((h) => (window as unknown as { benchEditorLoad(h: string): Promise<number> }).benchEditorLoad(h), html);
    await page.evaluate((h) => (window as unknown as { benchBareLoad(h: string): Promise<number> }).benchBareLoad(h), html);
    for (let i = 0; i < RUNS; i++) {
      editor.push(await page.evaluate((h) => (window as unknown as { benchEditorLoad(h: string): Promise<number> }).benchEditorLoad(h), html));
      bare.push(await page.evaluate((h) => (window as unknown as { benchBareLoad(h: string): Promise<number> }).benchBareLoad(h), html));
    }
    const e = median(editor);
    const b = median(bare);
    console.log(
      `editor load: ${(html.length / 1e6).toFixed(2)} MB, 2000 paragraphs, ${images} images, ${tables} tables, ${RUNS} runs\n` +
        `  note editor (rewrite + load + paint): median ${e.toFixed(1)} ms\n` +
        `  bare setContent + paint (floor):       median ${b.toFixed(1)} ms\n` +
        `  ratio ${(e / b).toFixed(2)}x (goal within 1.5x)`,
    );
  } finally {
    await ui.stop();
  }
}, 600_000);
