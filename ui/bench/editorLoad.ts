// Loading a 2 MB note (2,000 paragraphs, 200 images, 50 tables) into the note editor until
// the frame after it is painted, against the framework's bare setContent of the same HTML
// on the same schema (the floor), alternating runs in one page: in Debian's Chromium over
// `quillmar --serve` (the editor test page), or in the program's own desktop window
// (WebKitGTK under a virtual X server, its main page given the same steps as a script). A second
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
//   npm --prefix ui run bench:editor-load            (Chromium)
//   npm --prefix ui run bench:editor-load-desktop    (WebKitGTK; QUILLMAR_BENCH_ENGINE=webkit)
//   (QUILLMAR_BENCH_RUNS, default 9; QUILLMAR_BENCH_LARGE_RUNS for the larger cases, default 5;
//   QUILLMAR_BENCH_SWITCH_MB, the switch sizes in MB, default "1,2,5,10", "" for none)
// Each figure is printed with the machine's load average over the last minute.
//
// Runs under vitest only to load TypeScript; it asserts nothing about speed.

import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { it } from 'vitest';
import type { EditorBenchFn } from '../tests/browser/editorPage/benchFunctions';
import { startBuiltUi } from '../tests/browser/builtUi';
import { haveBinary } from '../tests/serveHost';
import { startDesktop, waitFor } from '../tests/desktop/desktopHost';
import { editorStepsScript } from './lib/editorSteps';

const EDITOR_PAGE = 'tests/browser/editorPage/index.html';

const ENGINE = process.env.QUILLMAR_BENCH_ENGINE ?? 'chromium';
const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 9);
const LARGE_RUNS = Number(process.env.QUILLMAR_BENCH_LARGE_RUNS ?? 5);
const LARGE = 5_000_000;
const SWITCH_MB = (process.env.QUILLMAR_BENCH_SWITCH_MB ?? '1,2,5,10').split(',').filter(Boolean).map(Number);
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

const load = () => `load ${loadavg()[0].toFixed(1)}`;

// A page that runs the benchmark's steps. Each content is handed over once (`put`) and then
// named by its key, so that no run waits on megabytes crossing the driver.
interface BenchPage {
  engine: string;
  put(key: string, value: string): Promise<void>;
  run(fn: EditorBenchFn, key: string): Promise<number>;
  /** A step's text result (the shown image addresses). */
  text(fn: EditorBenchFn, key: string): Promise<string>;
  stop(): Promise<void>;
}

type Steps = Record<string, (x: string) => Promise<number | string>>;

// Debian's Chromium on the editor test page, which installs the steps itself.
async function chromiumPage(): Promise<BenchPage> {
  const ui = await startBuiltUi({ pages: { editorPage: EDITOR_PAGE } });
  const page = await ui.context.newPage();
  const url = new URL(ui.host.url);
  url.pathname = `/${EDITOR_PAGE}`;
  await page.goto(url.toString());
  await page.waitForFunction(() => typeof (window as unknown as Steps).benchEditorLoad === 'function');
  const call = (fn: EditorBenchFn, key: string) =>
    page.evaluate(
      ([f, k]) => {
        const content = ((window as unknown as { benchContent?: Record<string, string> }).benchContent ??= {})[k];
        return (window as unknown as Steps)[f](content);
      },
      [fn, key] as const,
    );
  return {
    engine: 'Chromium (quillmar --serve)',
    async put(key, value) {
      await page.evaluate(
        ([k, v]) => void (((window as unknown as { benchContent?: Record<string, string> }).benchContent ??= {})[k] = v),
        [key, value] as const,
      );
    },
    run: async (fn, key) => Number(await call(fn, key)),
    text: async (fn, key) => String(await call(fn, key)),
    stop: () => ui.stop(),
  };
}

// The program's desktop window under a virtual X server, driven by WebKitWebDriver; its main
// page is given the steps once it has loaded.
async function webkitPage(): Promise<BenchPage> {
  if (!haveBinary) throw new Error('no built program (QUILLMAR_BINARY)');
  const script = await editorStepsScript();
  const root = mkdtempSync(join(tmpdir(), 'quillmar-editor-bench-'));
  const desktop = await startDesktop();
  try {
    const s = await desktop.launch(['--data-dir', join(root, 'data')]);
    // A large switch on a loaded machine outlasts the driver's usual 30 s for a script.
    await s.timeouts({ script: 1_800_000 });
    await waitFor('the main page', () => s.run<boolean>(`return document.readyState === 'complete' || null`), 120_000);
    await s.run(`${script}\n;quillmarEditorBench.installEditorBench();`);
    const call = <T>(fn: EditorBenchFn, key: string) =>
      s.run<T>('return window[arguments[0]]((window.benchContent ??= {})[arguments[1]])', fn, key);
    return {
      engine: 'WebKitGTK (the desktop window)',
      async put(key, value) {
        await s.run('(window.benchContent ??= {})[arguments[0]] = arguments[1];', key, value);
      },
      run: async (fn, key) => Number(await call<number>(fn, key)),
      text: async (fn, key) => String(await call<string>(fn, key)),
      async stop() {
        await s.end().catch(() => undefined);
        await desktop.stop();
        rmSync(root, { recursive: true, force: true });
      },
    };
  } catch (e) {
    await desktop.stop();
    rmSync(root, { recursive: true, force: true });
    throw e;
  }
}

type Case = [EditorBenchFn, string];

// One warm-up of each case, then rounds that run every case once in turn, so that all see the
// same page state; the median of each.
async function alternate(page: BenchPage, runs: number, cases: Case[]): Promise<number[]> {
  for (const [fn, key] of cases) await page.run(fn, key);
  const times: number[][] = cases.map(() => []);
  for (let i = 0; i < runs; i++) {
    for (const [k, [fn, key]] of cases.entries()) times[k].push(await page.run(fn, key));
  }
  return times.map(median);
}

it(`note editor load against bare setContent (${ENGINE})`, async () => {
  if (ENGINE !== 'chromium' && ENGINE !== 'webkit') throw new Error(`QUILLMAR_BENCH_ENGINE is "chromium" or "webkit", not "${ENGINE}"`);
  const page = ENGINE === 'webkit' ? await webkitPage() : await chromiumPage();
  try {
    console.log(`editor load benchmark in ${page.engine}`);
    const html = bigNote();
    const images = (html.match(/<img /g) ?? []).length;
    const tables = (html.match(/<table /g) ?? []).length;
    await page.put('note', html);
    // The note's folder as benchEditorLoad names it, with this host's file addresses.
    await page.put('shown', await page.text('benchShownImages', 'note'));
    const [e, b, bs] = await alternate(page, RUNS, [
      ['benchEditorLoad', 'note'],
      ['benchBareLoad', 'note'],
      ['benchBareLoad', 'shown'],
    ]);
    console.log(
      `editor load: ${(html.length / 1e6).toFixed(2)} MB, 2000 paragraphs, ${images} images, ${tables} tables, ${RUNS} runs, ${load()}\n` +
        `  note editor (rewrite + load + paint): median ${e.toFixed(1)} ms\n` +
        `  bare setContent + paint (floor):       median ${b.toFixed(1)} ms\n` +
        `  the same, shown image addresses:       median ${bs.toFixed(1)} ms\n` +
        `  ratio ${(e / b).toFixed(2)}x (goal within 1.3x); ${(e / bs).toFixed(2)}x against the floor with the same image requests`,
    );
    for (const mb of SWITCH_MB) {
      const note = largeNote(mb * 1_000_000);
      await page.put(`switch${mb}`, note);
      const [se, sb] = await alternate(page, LARGE_RUNS, [
        ['benchEditorSwitch', `switch${mb}`],
        ['benchBareLoad', `switch${mb}`],
      ]);
      const size = note.length / 1e6;
      console.log(
        `switch to a ${size.toFixed(2)} MB note, ${LARGE_RUNS} runs, ${load()}\n` +
          `  note editor (show another note + paint): median ${se.toFixed(1)} ms (${(se / size).toFixed(1)} ms per MB)\n` +
          `  bare setContent + paint (floor):          median ${sb.toFixed(1)} ms (${(sb / size).toFixed(1)} ms per MB)\n` +
          `  ratio ${(se / sb).toFixed(2)}x (goal within 1.3x)`,
      );
    }
    const text = largeText();
    await page.put('text', text);
    await page.put(
      'paragraphs',
      text
        .split('\n')
        .map((l) => `<p>${l}</p>`)
        .join(''),
    );
    const [pe, pb] = await alternate(page, LARGE_RUNS, [
      ['benchEditorPaste', 'text'],
      ['benchBareLoad', 'paragraphs'],
    ]);
    console.log(
      `paste ${(text.length / 1e6).toFixed(2)} MB of text, ${LARGE_RUNS} runs, ${load()}\n` +
        `  note editor (paste + paint):     median ${pe.toFixed(1)} ms\n` +
        `  bare setContent + paint (floor): median ${pb.toFixed(1)} ms\n` +
        `  ratio ${(pe / pb).toFixed(2)}x (goal within 1.5x)`,
    );
  } finally {
    await page.stop();
  }
}, 3_600_000);
