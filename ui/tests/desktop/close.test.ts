// The title bar's close button of the program's own WebKitGTK window: the main page hears it
// as its close request and the window stays until the page destroys it; a page whose web
// process has died cannot decide, so the button ends the window and the program. SIGTERM
// and SIGINT close the window as the button does, and the run's end merges every
// notebook's log into its notes.db. However the run ends, its drive is unmounted.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { noteRow, notesInCopy } from '../notesDbCopy';
import { skipWithout } from '../requirement';
import { desktopTools, processStat, running, startDesktop, threadStacks, waitFor, type Desktop, type Session } from './desktopHost';
import { scaled } from '../timeouts';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Whether the mount table lists a mount on exactly `dir`.
const mounted = (dir: string) =>
  readFileSync('/proc/self/mountinfo', 'utf8')
    .split('\n')
    .some((line) => line.split(' ')[4] === dir);

// The web process of the program `pid` (a child named so).
function webProcess(pid: number): number | null {
  for (const entry of readdirSync('/proc')) {
    try {
      if (processStat(Number(entry))?.parent === pid && readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes('WebKitWebProcess'))
        return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// For a failure's report: the processes that hold a FUSE device open, the fusermount3
// helpers and the program's and web engine's processes, each as "pid comm state".
function fuseProcesses(): string[] {
  const out: string[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = processStat(Number(entry));
    if (!stat) continue;
    const { comm, state } = stat;
    try {
      const holds = readdirSync(`/proc/${entry}/fd`).some((fd) => {
        try {
          return readlinkSync(`/proc/${entry}/fd/${fd}`) === '/dev/fuse';
        } catch {
          return false;
        }
      });
      // A child of the program that outlived it may hold the helper's socket, which keeps the helper waiting.
      if (holds || comm === 'fusermount3' || comm.startsWith('WebKit') || comm.startsWith('quillmar'))
        out.push(`${entry} ${comm} ${state}${holds ? ' holds /dev/fuse' : ''}`);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('the close button of the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-close-'));
  let desktop: Desktop;
  let runs = 0;
  beforeAll(async () => {
    desktop = await startDesktop();
  }, scaled(60_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  // The driver takes one session at a time: one a failed test left open is ended, so that
  // the next test's failure is its own.
  let last: Session | null = null;
  afterEach(async () => {
    await last?.end();
    last = null;
  });

  // The program's end after a signal; one still there at the deadline is reported with what it
  // printed and where each of its threads waits.
  const programEnded = (s: Session) =>
    waitFor('the program to end', () => (running(s.pid) ? null : true), 30_000).catch((e: unknown) => {
      throw new Error(`${String(e)}\nthe program's output:\n${desktop.output().slice(-4000)}\nits threads:\n${threadStacks(s.pid)}`);
    });

  async function started(): Promise<Session> {
    const s = await desktop.launch(['--data-dir', join(root, `data-${runs++}`)]);
    last = s;
    await s.find('[data-testid=vault-first-run]', 30_000);
    return s;
  }

  it(
    'hands the close to the page, and the window stays until the page destroys it',
    async () => {
      const s = await started();
      // The page's own exit flow runs as usual; only its last call, the destroy, is held back here.
      await s.run(`
        const handler = window.webkit.messageHandlers.quillmar;
        const post = handler.postMessage.bind(handler);
        window.__held = [];
        handler.postMessage = (m) => m.cmd === 'plugin:window|destroy' ? new Promise((resolve) => window.__held.push(() => resolve(post(m)))) : post(m);
        window.__asked = 0;
        window.__QUILLMAR__.listen('window:close-requested', () => window.__asked++);`);
      desktop.closeButton(await desktop.window());
      await waitFor('the page to ask for the destroy', () => s.run<boolean>('return window.__held.length > 0 || null'));
      expect(await s.run('return window.__asked')).toBe(1);
      await sleep(1000);
      expect(running(s.pid)).toBe(true);
      await s.run('window.__held.splice(0).forEach((go) => go())').catch(() => undefined);
      await waitFor('the program to end', () => (running(s.pid) ? null : true));
      await s.end();
    },
    scaled(90_000),
  );

  // The keys typed before the close reach the page first: while the view still holds them back
  // (its web process stopped as they are typed, it sends one on and keeps the others), and
  // while the page takes 400 ms over each, as a large note can (they then come one by one,
  // longer in all than one wait for them). A page that has had keys the window never counted
  // (as a test driver's, which reach the page without passing the window) is already past the
  // window's count when the close comes, and still waits for the keys on their way.
  it.each([
    { why: 'the web view still held them back', stopped: true, keyMs: 0, uncounted: 0 },
    { why: 'the page took long over each', stopped: false, keyMs: 400, uncounted: 0 },
    { why: 'the page had had more keys than the window sent', stopped: false, keyMs: 400, uncounted: 10 },
  ])(
    'hands the close over after the keys typed before it, though $why',
    async ({ stopped, keyMs, uncounted }) => {
      const s = await started();
      await s.run(`
        const handler = window.webkit.messageHandlers.quillmar;
        const post = handler.postMessage.bind(handler);
        handler.postMessage = (m) => m.cmd === 'plugin:window|destroy' ? new Promise(() => (window.__destroying = true)) : post(m);
        const field = document.body.appendChild(document.createElement('input'));
        field.focus();
        if (${keyMs} > 0) field.addEventListener('keydown', () => { const end = Date.now() + ${keyMs}; while (Date.now() < end); });
        for (let i = 0; i < ${uncounted}; i++) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Shift' }));
        window.__QUILLMAR__.listen('window:close-requested', () => (window.__seen = field.value));`);
      const window = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', window]);
      const web = stopped ? await waitFor('the web process', () => webProcess(s.pid)) : null;
      if (web !== null) process.kill(web, 'SIGSTOP');
      try {
        desktop.x('xdotool', ['type', '--delay', '20', 'abcdef']);
        desktop.closeButton(window);
        if (web !== null) await sleep(300);
      } finally {
        if (web !== null) process.kill(web, 'SIGCONT');
      }
      await waitFor('the page to decide', () => s.run<boolean>('return window.__destroying || null')).catch(async (e: unknown) => {
        // Whether the page heard the close at all, and what its field holds.
        const page = await s
          .run<unknown>('return { seen: window.__seen ?? null, field: document.querySelector("input")?.value ?? null }')
          .catch(String);
        throw new Error(
          `${String(e)}\nthe page: ${JSON.stringify(page)}\nwindows shown: ${JSON.stringify(desktop.shown())}\nthe program's output:\n${desktop.output().slice(-4000)}`,
        );
      });
      expect(await s.run('return window.__seen')).toBe('abcdef');
      process.kill(s.pid, 'SIGTERM');
      await s.end();
    },
    scaled(90_000),
  );

  it.each(['SIGTERM', 'SIGINT'] as const)(
    'ends on %s as the close button does, every write in notes.db alone',
    async (signal) => {
      const s = await started();
      const nb = join(root, `nb-${runs}`);
      mkdirSync(nb);
      writeFileSync(join(nb, '.notebookinfo'), '{}');
      await s.run(
        `const q = window.__QUILLMAR__;
        await q.invoke('notes_db_open', { notebookPath: arguments[0], allowCreate: true });
        await q.invoke('notes_db_upsert_note', { notebookPath: arguments[0], row: arguments[1] });`,
        nb,
        noteRow('written'),
      );
      process.kill(s.pid, signal);
      await programEnded(s);
      expect(desktop.output()).toContain(`closing the main window as its close button does`);
      expect(desktop.output()).not.toContain('did not close in time');
      expect(await notesInCopy(join(nb, 'notes.db'), ['written'])).toEqual({ written: true });
      await s.end();
    },
    // Room for the report of a program that did not end: the wait above, then gdb's.
    scaled(150_000),
  );

  // A dialog runs a loop of its own inside the window's: a termination answers it as
  // cancelled, so that the page's close goes ahead (and saves) and the loop can end.
  it.each([
    {
      box: 'a message box',
      call: `q.invoke('plugin:dialog|message', { message: 'Go on?', ask: true, title: 'A question' })`,
      title: 'A question',
    },
    { box: 'a file dialog', call: `q.invoke('plugin:dialog|open', { title: 'Pick a file' })`, title: 'Pick a file' },
  ])(
    'ends on SIGTERM while $box is open, the page closing in its time',
    async ({ call, title }) => {
      const s = await started();
      await s.run(`const q = window.__QUILLMAR__; void ${call}.catch(() => undefined);`);
      await waitFor(`the box "${title}"`, () => (desktop.shown().includes(title) ? true : null));
      process.kill(s.pid, 'SIGTERM');
      await programEnded(s);
      expect(desktop.output()).toContain('closing the main window as its close button does');
      expect(desktop.output()).not.toContain('did not close in time');
      await s.end();
    },
    scaled(150_000),
  );

  // A WebDriver session's end takes down the program the driver started without a signal
  // the program could handle: its drive goes all the same, as after a SIGTERM.
  it.each(['SIGTERM', 'the session'] as const)(
    'leaves no drive mounted when the run ends by %s, its folder empty',
    async (end) => {
      const s = await started();
      const book = join(root, `book-${runs}`);
      mkdirSync(join(book, 'n1'), { recursive: true });
      const { mount_path: dir } = await s.run<{ mount_path: string }>(
        `const q = window.__QUILLMAR__;
        await q.invoke('create_and_register_notebook_key', { notebookId: 'nb', password: 'pw' });
        return await q.invoke('mount_winfsp_drive', { noteId: 'n1', noteFolderPath: arguments[0] + '/n1', notebookRoot: arguments[0],
          notebookId: 'nb', fileExtension: '.enc', resourceMetas: [], resourceFolders: [], driveLetter: 'Q:' });`,
        book,
      );
      expect(mounted(dir)).toBe(true);
      if (end === 'SIGTERM') {
        process.kill(s.pid, 'SIGTERM');
        await waitFor('the program to end', () => (running(s.pid) ? null : true), 30_000);
      }
      await s.end();
      await waitFor('the drive to be unmounted', () => (mounted(dir) ? null : true)).catch((e: unknown) => {
        throw new Error(
          `${String(e)}; the program ${running(s.pid) ? 'still runs' : 'has ended'}; FUSE processes: ${JSON.stringify(fuseProcesses())}`,
          {
            cause: e,
          },
        );
      });
      expect(readdirSync(dir)).toEqual([]);
    },
    scaled(90_000),
  );

  // A hung page never runs the request; a dead one is seen gone at once.
  it.each([
    { page: 'hangs', signal: 'SIGSTOP', seen: '[gtk] closing main without its page: its page did not take it within 7000 ms' },
    { page: 'has died', signal: 'SIGKILL', seen: '[gtk] the web process of main crashed' },
  ] as const)(
    'ends the window of a page whose web process $page',
    async ({ signal, seen }) => {
      const s = await started();
      const web = await waitFor('the web process', () => webProcess(s.pid));
      process.kill(web, signal);
      try {
        if (signal === 'SIGKILL') await waitFor('the host to see it', () => (desktop.output().includes(seen) ? true : null));
        desktop.closeButton(await desktop.window());
        await waitFor('the program to end', () => (running(s.pid) ? null : true));
        expect(desktop.output()).toContain(seen);
      } finally {
        if (signal === 'SIGSTOP') process.kill(web, 'SIGKILL');
      }
      await s.end();
    },
    scaled(90_000),
  );
});
