// Files dragged from another program onto the main window of the program's own WebKitGTK
// window, with a real X drag (XDND) from a small GTK window of the test's that offers them as
// a file manager does, driven by xdotool's pointer. While external drop is on, the page sees
// the drag move over it (the resource panel's highlight) and the window hands it the drop as
// "window:file-drop" with the files' paths: the file lands in the note's resources/ and the
// panel lists it, and the page never gets a drop of its own. While the file viewer shows a
// text file (it holds the drop guard), the window refuses the drag: the page hears nothing of
// it and nothing is added. An image dropped on the editing area is copied into the note and
// shown; a link, which names no file, is the page's own drop. Screenshots are kept in
// test-artifacts/<run>/screenshots.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { KEY, centreOf, desktopTools, startDesktop, waitFor, type Desktop, type Session } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
// Built with the program, beside it.
const DRAG_SOURCE = process.env.QUILLMAR_DRAG_SOURCE ?? join(dirname(QUILLMAR_BINARY), 'quillmar_drag_source');
// The drag source's two windows, along the bottom of the screen below the main window: the
// files on the left, the probe (a target that always takes them) on the right.
const SOURCE_AT = { x: 20, y: 860 };
const PROBE_AT = { x: 1440, y: 860 };
const CENTRE = 60;
// A 4 x 3 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

interface Point {
  x: number;
  y: number;
}

/** The test's drag source and what it said so far, a line each. */
interface Source {
  lines: string[];
  stop(): void;
}

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) ||
    skipWithout(existsSync(DRAG_SOURCE), `the drag source at ${DRAG_SOURCE}`) ||
    skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('files dropped from outside onto the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-drop-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  const outside = join(root, 'outside');
  let desktop: Desktop;
  let source: Source | null = null;

  beforeAll(async () => {
    await loadLanguage('en');
    mkdirSync(SHOTS, { recursive: true });
    // A vault with one notebook, remembered as an earlier run would have left it.
    mkdirSync(join(vault, 'NB000001'), { recursive: true });
    writeFileSync(join(vault, 'NB000001', '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    mkdirSync(data);
    writeFileSync(join(data, 'vault-settings.json'), JSON.stringify({ vaultPath: vault }));
    mkdirSync(outside);
    for (const name of ['first.txt', 'guarded.txt', 'after.txt']) writeFileSync(join(outside, name), `${name} from another program\n`);
    writeFileSync(join(outside, 'pic.png'), PNG);
    desktop = await startDesktop();
  }, scaled(60_000));
  afterEach(() => {
    source?.stop();
    source = null;
  });
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  async function startSource(paths: string[]): Promise<Source> {
    const lines: string[] = [];
    let rest = '';
    let err = '';
    const places = [SOURCE_AT.x, SOURCE_AT.y, PROBE_AT.x, PROBE_AT.y].map(String);
    const child = spawn(DRAG_SOURCE, [...places, ...paths], {
      env: { ...process.env, DISPLAY: desktop.display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (d: Buffer) => {
      const parts = (rest + d.toString()).split('\n');
      rest = parts.pop()!;
      lines.push(...parts);
    });
    child.stderr.on('data', (d: Buffer) => (err += d.toString()));
    const stop = () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    };
    await waitFor('the drag source windows', () => (lines.includes('ready') ? true : null)).catch((e: unknown) => {
      stop();
      throw new Error(`${String(e)}; ${err}`);
    });
    return { lines, stop };
  }

  const move = (p: Point) => desktop.x('xdotool', ['mousemove', String(Math.round(p.x)), String(Math.round(p.y))]);
  // The last answer the drag got from where it is (GDK reports only changes).
  const answer = (s: Source) =>
    s.lines
      .filter((l) => l.startsWith('action '))
      .pop()
      ?.slice(7) ?? 'none';
  const said = (s: Source) => JSON.stringify(s.lines.slice(-20));

  /** Moves a pixel back and forth at `to` until `check` holds: the target answers each move. */
  async function holdAt(s: Source, to: Point, what: string, check: () => Promise<boolean> | boolean): Promise<void> {
    let wiggle = 0;
    await waitFor(
      what,
      async () => {
        if (await check()) return true;
        move({ x: to.x + (wiggle++ % 2), y: to.y });
        return null;
      },
      20_000,
    ).catch((e: unknown) => {
      throw new Error(`${String(e)}; the drag source said ${said(s)}`);
    });
  }

  const probe = { x: PROBE_AT.x + CENTRE, y: PROBE_AT.y + CENTRE };
  /** Presses on the files and drags them onto the probe, which takes them ("copy"). */
  async function pickUp(s: Source): Promise<void> {
    const from = { x: SOURCE_AT.x + CENTRE, y: SOURCE_AT.y + CENTRE };
    move(from);
    desktop.x('xdotool', ['mousedown', '1']);
    // Past GTK's drag threshold, then on in steps.
    move({ x: from.x + 20, y: from.y });
    await waitFor('the drag to begin', () => (s.lines.includes('begin') ? true : null), 10_000);
    for (let i = 1; i <= 8; i++) move({ x: from.x + ((probe.x - from.x) * i) / 8, y: from.y });
    await holdAt(s, probe, 'the probe to take the files', () => answer(s) === 'copy');
  }

  async function release(s: Source): Promise<void> {
    desktop.x('xdotool', ['mouseup', '1']);
    await waitFor('the drag to end', () => (s.lines.includes('end') ? true : null), 10_000);
  }

  // What the page heard of drags, counted on the window before anything of the page's own, and
  // where the last dragover was.
  const countPageDrags = (s: Session) =>
    s.run(`window.__drags = { dragenter: 0, dragover: 0, dragleave: 0, drop: 0 };
      window.__lastOver = null;
      if (!window.__dragsCounted) {
        window.__dragsCounted = true;
        for (const t of Object.keys(window.__drags))
          window.addEventListener(t, (e) => {
            window.__drags[t]++;
            if (t === 'dragover') window.__lastOver = [e.clientX, e.clientY];
          }, true);
      }`);
  const pageDrags = (s: Session) => s.run<Record<string, number>>('return window.__drags');

  // From page to screen pixels, by a mousemove the page hears with both.
  async function pageToScreen(s: Session): Promise<(p: Point) => Point> {
    const geometry = desktop.x('xdotool', ['getwindowgeometry', '--shell', await desktop.window()]);
    const g = Object.fromEntries(
      geometry
        .trim()
        .split('\n')
        .map((l) => l.split('=')),
    ) as Record<string, string>;
    const at = { x: Number(g.X) + Math.round(Number(g.WIDTH) / 2), y: Number(g.Y) + Math.round(Number(g.HEIGHT) / 2) };
    await s.run(
      `window.__offset = null; window.addEventListener('mousemove', (e) => (window.__offset = [e.screenX - e.clientX, e.screenY - e.clientY]), true)`,
    );
    let nudge = 0;
    const [dx, dy] = await waitFor('the page to see the pointer', () => {
      move({ x: at.x + (nudge++ % 2), y: at.y });
      return s.run<[number, number] | null>('return window.__offset');
    });
    return (p) => ({ x: p.x + dx, y: p.y + dy });
  }

  const storedFiles = () => readdirSync(vault, { recursive: true, encoding: 'utf8' }).filter((p) => /(^|\/)resources\/[^/]+\.txt$/.test(p));
  const listed = (s: Session) =>
    s.run<string[]>(`return [...document.querySelectorAll('[data-testid=resource-item]')].map((e) => e.getAttribute('data-name'))`);
  const hovered = (s: Session) => s.run<boolean>(`return !!document.querySelector('[data-testid=resource-panel][data-drop-hover]')`);

  /**
   * Drags `name` from the probe to `page` and lets go there, once the page has had the drag at
   * that point (so has the window) and `ready` holds; answers what the page heard of it.
   */
  async function dropAt(
    s: Session,
    name: string,
    page: Point,
    toScreen: (p: Point) => Point,
    ready: () => Promise<boolean>,
    shot?: string,
  ) {
    source = await startSource([name.includes('://') ? name : join(outside, name)]);
    await pickUp(source);
    await countPageDrags(s);
    const target = toScreen(page);
    move(target);
    await holdAt(source, target, `the drag of ${name} at the drop point`, async () => {
      const over = await s.run<[number, number] | null>('return window.__lastOver');
      return !!over && Math.abs(over[0] - page.x) <= 1 && over[1] === page.y && answer(source!) === 'copy' && (await ready());
    });
    if (shot) desktop.x('import', ['-window', 'root', join(SHOTS, shot)]);
    await release(source);
    expect(source.lines, said(source)).toContain('dropped');
    source.stop();
    return pageDrags(s);
  }

  /** Drops `name` on the resource panel: it lights up while the file is over it, and the file goes in. */
  async function dropOnPanel(s: Session, name: string, page: Point, toScreen: (p: Point) => Point, shot?: string): Promise<void> {
    const heard = await dropAt(s, name, page, toScreen, () => hovered(s), shot);
    await waitFor(`${name} in the note`, () => (storedFiles().some((p) => p.endsWith(`resources/${name}`)) ? true : null));
    expect(readFileSync(join(vault, storedFiles().find((p) => p.endsWith(`resources/${name}`))!), 'utf8')).toBe(
      `${name} from another program\n`,
    );
    await waitFor(`the panel to list ${name}`, async () => ((await listed(s)).includes(name) ? true : null));
    await waitFor('the highlight to end', async () => ((await hovered(s)) ? null : true));
    expect(heard.dragenter).toBeGreaterThan(0);
    expect(heard.drop).toBe(0);
  }

  it(
    'takes files into the note while the drop is on, none while the file viewer holds the guard, images into the editor, and leaves links to the page',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=vault-open][data-loaded=true]', 30_000);
      await s.click('[data-testid=notebook-item]');
      // With no notebook chosen yet, the new-note button opens the new-notebook form instead.
      await s.find('[data-testid=notebook-item][aria-selected=true]');
      await s.click(`button[title="${translate('en', 'notelist.new_note_title')}"]`);
      await s.find('[data-testid=note-title]');
      await s.keys('Dropped');
      await s.click('[data-testid=tab-resource]');
      await s.find('[data-testid=resource-panel] [data-testid=resource-empty]');
      const toScreen = await pageToScreen(s);
      const onPanel = await centreOf(s, '[data-testid=resource-panel]', 0.6);

      // Drop on: the panel highlights while the file is over it, and the file goes in.
      await dropOnPanel(s, 'first.txt', onPanel, toScreen, 'drop-desktop-hover.png');
      desktop.x('import', ['-window', 'root', join(SHOTS, 'drop-desktop-added.png')]);

      // The file viewer shows the text file and holds the guard: the window refuses the drag.
      move(toScreen(await centreOf(s, '[data-testid=resource-item][data-name="first.txt"]')));
      desktop.x('xdotool', ['click', '--repeat', '2', '--delay', '80', '1']);
      await s.find('[data-testid=file-viewer][data-state=text]');
      source = await startSource([join(outside, 'guarded.txt')]);
      await pickUp(source);
      const target = toScreen(onPanel);
      // The guard reaches the window a moment after the viewer shows: from the probe's "copy",
      // the answer over the panel turns to "none".
      move(target);
      await holdAt(source, target, 'the window to refuse the drag', () => answer(source!) === 'none');
      // Over the probe and back again, the window refuses it and the page hears nothing.
      move(probe);
      await holdAt(source, probe, 'the probe to take the files again', () => answer(source!) === 'copy');
      await countPageDrags(s);
      move(target);
      await holdAt(source, target, 'the window to refuse the drag again', () => answer(source!) === 'none');
      await release(source);
      expect(source.lines, said(source)).not.toContain('dropped');
      expect(source.lines.some((l) => l.startsWith('failed '))).toBe(true);
      // (A dragleave may still come from a drag the page had before the guard took hold.)
      const heard = await pageDrags(s);
      expect({ ...heard, dragleave: 0 }).toEqual({ dragenter: 0, dragover: 0, dragleave: 0, drop: 0 });
      desktop.x('import', ['-window', 'root', join(SHOTS, 'drop-desktop-guarded.png')]);
      source.stop();

      // The viewer closed, drops are taken again; the refused file never came.
      await s.keys(KEY.escape);
      await waitFor('the viewer to close', () => s.run<boolean>(`return !document.querySelector('[data-testid=file-viewer]') || null`));
      await dropOnPanel(s, 'after.txt', onPanel, toScreen);
      expect(
        storedFiles()
          .map((p) => p.split('/').pop())
          .sort(),
      ).toEqual(['after.txt', 'first.txt']);
      expect(await listed(s)).not.toContain('guarded.txt');

      // An image dropped on the editing area goes into the note's images and shows there: the
      // editor copies it through the page's file access, which the drop opened to that file.
      await s.click('[data-testid=tab-note]');
      const body = '[data-testid=editor-body] .ProseMirror';
      await s.find(body);
      expect((await dropAt(s, 'pic.png', await centreOf(s, body), toScreen, async () => true)).drop).toBe(0);
      const src = await waitFor('the dropped image', () =>
        s.run<string | null>(
          `const i = document.querySelector('${body} img:not(.ProseMirror-separator)'); return i && i.complete && i.naturalWidth === 4 ? i.getAttribute('src') : null`,
        ),
      );
      expect(src).toMatch(/\/resources\/images\/[^/]+\.png$/);
      const images = readdirSync(vault, { recursive: true, encoding: 'utf8' }).filter((p) =>
        /(^|\/)resources\/images\/[^/]+\.png$/.test(p),
      );
      expect(images.map((p) => readFileSync(join(vault, p)).equals(PNG))).toEqual([true]);

      // A link is no file: the page takes its drop itself, as the web view gives it.
      const link = 'https://example.org/dropped-link';
      const before = await s.run<string>(`return document.querySelector('${body}').innerHTML`);
      expect((await dropAt(s, link, await centreOf(s, body, 0.8), toScreen, async () => true)).drop).toBe(1);
      await waitFor('the link in the note', () =>
        s.run<boolean>(`return document.querySelector('${body}').innerHTML.includes(${JSON.stringify(link)}) || null`),
      ).catch(async (e: unknown) => {
        throw new Error(`${String(e)}: ${await s.run<string>(`return document.querySelector('${body}').innerHTML`)} (before: ${before})`);
      });
      await s.end();
    },
    scaled(180_000),
  );
});
