// The program's own desktop window (GTK and WebKitGTK) for a test: a virtual X server of
// its own, a session bus, and Debian's WebKitWebDriver, spoken to over its HTTP API with
// plain fetch. The driver starts the program itself with `--automation` (the test-only
// option that lets a WebDriver session drive the main window). Real X input comes from
// xdotool and xclip; the title bar's close is the window manager's message, sent here.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { QUILLMAR_BINARY, freePort, isolatedEnv, unansweredUpdateEndpoint } from '../serveHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

export const WEBDRIVER = process.env.QUILLMAR_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const onPath = (tool: string) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
/** What the desktop tests need of the machine besides the program, by name. */
export const desktopTools = (): string[] =>
  [WEBDRIVER, 'Xvfb', 'dbus-run-session', 'prlimit', 'gdb', 'xdotool', 'xclip', 'python3'].filter(
    (t) => !(t.startsWith('/') ? existsSync(t) : onPath(t)),
  );

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
/** What WebKitGTK prints when the inspector port the driver chose was taken meanwhile. */
const INSPECTOR_PORT_TAKEN = /Failed to start remote inspector server on [^\n]*Address already in use/;

/** Polls `check` until it answers something other than undefined or null; `timeoutMs` is scaled (../timeouts). */
export async function waitFor<T>(
  what: string,
  check: () => Promise<T | null | undefined> | T | null | undefined,
  timeoutMs = 20_000,
): Promise<T> {
  const end = Date.now() + scaled(timeoutMs);
  let last: unknown;
  for (;;) {
    try {
      const v = await check();
      if (v !== undefined && v !== null) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
    await sleep(100);
  }
}

// ----- processes by id -----

/**
 * The name, state letter, parent and start (in clock ticks since boot) of `pid` from /proc,
 * or null once it is gone.
 */
export function processStat(pid: number): { comm: string; state: string; parent: number; start: number } | null {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The fields after the name, from the third (the state); the start is the 22nd.
    const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return {
      comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
      state: rest[0],
      parent: Number(rest[1]),
      start: Number(rest[19]),
    };
  } catch {
    return null;
  }
}

const parentOf = (pid: number): number | null => processStat(pid)?.parent ?? null;

/** Whether `pid` still runs (a zombie has ended). */
export function running(pid: number): boolean {
  const stat = processStat(pid);
  // A zombie has ended; one being reaped shows as dead (X) for the moment before it goes.
  return stat !== null && !['Z', 'X', 'x'].includes(stat.state);
}

/** Sends `signal` to `pid`, which may have ended since it was last seen running (then nothing is sent). */
function signalUnlessGone(pid: number, signal: NodeJS.Signals): void {
  try {
    process.kill(pid, signal);
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== 'ESRCH') throw e;
  }
}

/** The running processes below `pid`: its children, theirs, and so on. */
function descendants(pid: number): number[] {
  const parents = new Map<number, number>();
  for (const entry of readdirSync('/proc')) {
    const p = Number(entry);
    const stat = Number.isInteger(p) ? processStat(p) : null;
    if (stat && stat.state !== 'Z') parents.set(p, stat.parent);
  }
  const below = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [p, parent] of parents) if (below.has(parent) && !below.has(p)) grew = below.add(p) !== undefined;
  }
  below.delete(pid);
  return [...below];
}

/**
 * The running processes whose environment names `display` as theirs and that started no
 * earlier than its X server (`since`, as processStat gives a start): all that was started on
 * that server, those whose parent has gone included (a web engine's processes outlive their
 * program for a moment). A display's number is used again once its server has gone, so an
 * older process naming it belongs to an earlier server (one left by a run that was killed).
 */
function onDisplay(display: string, since: number): number[] {
  const mark = `\0DISPLAY=${display}\0`;
  const out: number[] = [];
  for (const entry of readdirSync('/proc')) {
    const p = Number(entry);
    const stat = Number.isInteger(p) ? processStat(p) : null;
    if (stat === null || stat.state === 'Z' || stat.start < since) continue;
    try {
      if (`\0${readFileSync(`/proc/${p}/environ`, 'latin1')}`.includes(mark)) out.push(p);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

/** Waits until `alive` lists no process; at the deadline kills those it lists and fails, naming them. */
async function ended(what: string, alive: () => number[]): Promise<void> {
  await waitFor(`${what} to end`, () => (alive().length === 0 ? true : null)).catch((e: unknown) => {
    const still = alive();
    const named = still.map((p) => `${p} ${processStat(p)?.comm ?? '?'}`);
    for (const p of still) signalUnlessGone(p, 'SIGKILL');
    throw new Error(`${String(e)}; still running: ${named.join(', ')}`, { cause: e });
  });
}

/** The processes whose parent is `pid` and whose command line contains `name`. */
function childrenNamed(pid: number, name: string): number[] {
  const out: number[] = [];
  for (const entry of readdirSync('/proc')) {
    const child = Number(entry);
    if (!Number.isInteger(child) || parentOf(child) !== pid || !running(child)) continue;
    try {
      if (readFileSync(`/proc/${child}/cmdline`, 'utf8').includes(name)) out.push(child);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// ----- WebDriver -----

type Json = Record<string, unknown>;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export interface Session {
  id: string;
  /** The program the driver started for this session. */
  pid: number;
  /** Runs a function body in the main page and answers its result (a Promise is awaited). */
  run<T = unknown>(body: string, ...args: unknown[]): Promise<T>;
  /** The first element matching `css`, once there is one. */
  find(css: string, timeoutMs?: number): Promise<string>;
  click(css: string): Promise<void>;
  /** Types `text` through WebDriver's key input into the element (WebDriver's key codes for keys). */
  type(css: string, text: string): Promise<void>;
  /**
   * Keys pressed on whatever has the focus, one after the other; a modifier of KEY is held
   * from its first mention to its second ("\uE009v\uE009" is Ctrl+V).
   */
  keys(text: string): Promise<void>;
  /** Sets the session's timeouts (WebDriver's names, in ms): `script` for a long `run`. */
  timeouts(limits: { script?: number; pageLoad?: number; implicit?: number }): Promise<void>;
  end(): Promise<void>;
  /** Runs a function body as `run` does, in the program's page whose address holds `part` (a note window's), and comes back to the main page. */
  inPage<T = unknown>(part: string, body: string): Promise<T>;
}

export const KEY = { shift: '\uE008', control: '\uE009', alt: '\uE00A', enter: '\uE007', escape: '\uE00C' };
const MODIFIERS = new Set([KEY.shift, KEY.control, KEY.alt]);

export interface Desktop {
  display: string;
  /** Everything the driver and the programs it started wrote. */
  output(): string;
  /** Starts the program under the driver with these arguments after `--automation` and a loopback update address. */
  launch(args: string[]): Promise<Session>;
  /** Runs an X tool on the display. */
  x(tool: string, args: string[]): string;
  /** The titles of the windows shown, for a test's failure message. */
  shown(): string[];
  /** The X window of the program's window titled `title`. */
  window(title?: string): Promise<string>;
  /** Every shown X window titled `title` (the program's own windows unless told). */
  windows(title?: string): string[];
  /** Answers GTK's folder dialog titled `title` with `folder`, typed into its location field. */
  chooseFolder(title: string, folder: string): Promise<void>;
  /** Answers GTK's file dialog titled `title` with the file `file`, typed into its location field. */
  chooseFile(title: string, file: string): Promise<void>;
  /** The window manager's close of an X window: what the title bar's close button sends. */
  closeButton(window: string): void;
  /** Puts a PNG on the clipboard, offered as "image/png" by a clipboard owner of the test's. */
  clipboardImage(png: string): Promise<void>;
  /** Offers the file's text on the clipboard as xclip does by default (UTF8_STRING alone). */
  clipboardText(file: string): Promise<void>;
  stop(): Promise<void>;
}

// The window manager's message for a click on a title bar's close button.
const SEND_DELETE = `
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class Msg(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
if not d: sys.exit("no display")
m = Msg()
m.type = 33  # ClientMessage
m.window = int(sys.argv[1])
m.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
m.format = 32
m.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
m.l[1] = 0  # CurrentTime
x.XSendEvent(d, m.window, 0, 0, ctypes.byref(m))
x.XFlush(d)
`;

/** A virtual X server, a session bus and the driver, with a work folder below the system's temp folder. */
export async function startDesktop(): Promise<Desktop> {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-desktop-'));
  let out = '';
  const keep = (c: ChildProcess) => {
    c.stdout?.on('data', (d: Buffer) => (out += d.toString()));
    c.stderr?.on('data', (d: Buffer) => (out += d.toString()));
  };
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  keep(xvfb);
  const display = await new Promise<string>((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display: ${out}`)), scaled(15_000));
    xvfb.stdio[3]!.on('data', (d: Buffer) => {
      text += d.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${out}`)));
  });
  // Read while the server runs, for the wait at the end.
  const serverStart = processStat(xvfb.pid ?? 0)?.start ?? 0;
  const port = await freePort();
  // The toolkit's text cursor does not blink, so a window whose content has settled draws
  // the same picture each time (a file dialog's location field holds the focus).
  mkdirSync(join(root, 'xdg', 'gtk-3.0'), { recursive: true });
  writeFileSync(join(root, 'xdg', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\n');
  const env = isolatedEnv(root, {
    XDG_CONFIG_DIRS: `${join(root, 'xdg')}:${process.env.XDG_CONFIG_DIRS ?? '/etc/xdg'}`,
    // A page that does not take the close request in loses its window after this long.
    QUILLMAR_CLOSE_HEARD_MS: '2000',
    DISPLAY: display,
    GDK_BACKEND: 'x11',
    GTK_USE_PORTAL: '0',
    NO_AT_BRIDGE: '1',
    // WebKitGTK's web process sandbox cannot start as root in a container; tests only.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
  });
  delete env.WAYLAND_DISPLAY;
  // A process of the session that crashes (the web engine's, say) leaves its core in this
  // folder, where the driver, the program and the engine's processes all run: a failure then
  // says where it crashed. The sanitizers' runtime would otherwise turn the program's cores,
  // and those of the processes it starts, off.
  const cores = join(root, 'cores');
  mkdirSync(cores);
  env.ASAN_OPTIONS = [process.env.ASAN_OPTIONS, 'disable_coredump=0'].filter(Boolean).join(':');
  const bus = spawn('prlimit', ['--core=unlimited', '--', 'dbus-run-session', '--', WEBDRIVER, `--port=${port}`], {
    env,
    cwd: cores,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  keep(bus);
  const base = `http://127.0.0.1:${port}`;
  await waitFor(
    'the WebDriver',
    async () => ((await (await fetch(`${base}/status`)).json()) as { value: { ready: boolean } }).value.ready || null,
  );
  const driverPid = await waitFor('the driver process', () => childrenNamed(bus.pid!, 'WebKitWebDriver')[0]);
  const owners: ChildProcess[] = [];
  // The start-up update check asks a loopback port nothing listens on, never the real
  // update server: it fails at once, as it does offline, and the start goes on.
  const updateEndpoint = await unansweredUpdateEndpoint();
  const xenv = { ...process.env, DISPLAY: display };
  // The file on the clipboard, held by xclip in the foreground (-quiet) so that it is ended by
  // its own id; ready once the clipboard names `target`.
  async function offer(file: string, args: string[], target: string): Promise<void> {
    const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', ...args, '-i', file], { env: xenv, stdio: 'ignore' });
    owners.push(owner);
    await waitFor(`the clipboard's ${target}`, () =>
      desktop.x('xclip', ['-selection', 'clipboard', '-o', '-t', 'TARGETS']).split('\n').includes(target) ? true : null,
    );
  }

  async function call(method: string, path: string, body?: unknown, stop?: AbortSignal): Promise<unknown> {
    const timeout = AbortSignal.timeout(scaled(60_000));
    const res = await fetch(`${base}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: stop ? AbortSignal.any([timeout, stop]) : timeout,
    });
    const reply = (await res.json()) as { value: Json & { error?: string; message?: string } };
    if (!res.ok) {
      // A lost session (the page crashed or hung) says why only in the program's own output.
      const said =
        reply.value.error === 'invalid session id'
          ? `\nthe last output of the driver and the program:\n${out.slice(-4000)}${crashStacks(cores)}`
          : '';
      throw new Error(`WebDriver ${method} ${path}: ${reply.value.error}: ${reply.value.message}${said}`);
    }
    return reply.value;
  }

  // GTK's file and folder dialogs take a typed path: out of the recent files (where nothing
  // can be chosen) into the home folder, then the path into the location field.
  async function answerFileDialog(title: string, path: string): Promise<void> {
    const dialog = await desktop.window(title);
    // What the dialog showed when its answer went in, kept for a failure that follows it.
    const shot = join(artifactsDir('file-dialogs'), `${title.replace(/[^A-Za-z0-9]+/g, '_')}-${display.slice(1)}-${dialog}.png`);
    desktop.x('xdotool', ['windowfocus', '--sync', dialog]);
    desktop.x('xdotool', ['key', '--clearmodifiers', 'alt+Home']);
    desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
    // The move home and the location field load on their own time and can set the field's
    // text: the dialog is left to draw the same picture twice before the path goes in, and
    // the path then replaces whatever the field holds.
    await settledShot(desktop, dialog, shot);
    desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    // All at once: the field's completion runs when the toolkit is idle, and keys sent apart
    // let it complete a part of the path and change what the rest of it makes.
    desktop.x('xdotool', ['type', '--delay', '0', path]);
    // The completion's own pass comes a moment after the last key: the field is settled again
    // before Return, which an open completion list would take for itself.
    await settledShot(desktop, dialog, shot);
    // The location field's completion can take the first Return; it is pressed again, on the
    // dialog, while the dialog stays.
    let presses = 0;
    await waitFor(`the dialog "${title}" to close`, () => {
      if (spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { env: xenv }).status !== 0) return true;
      if (presses++ % 10 === 0) desktop.x('xdotool', ['key', '--window', dialog, 'Return']);
      return null;
    });
  }
  const desktop: Desktop = {
    display,
    output: () => out,
    async launch(args) {
      const capabilities = {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: QUILLMAR_BINARY, args: ['--automation', '--update-endpoint', updateEndpoint, ...args] },
        },
      };
      let created: { sessionId: string } | null = null;
      let before = new Set<number>();
      for (let attempt = 1; !created; attempt++) {
        before = new Set(childrenNamed(driverPid, QUILLMAR_BINARY));
        const asked = out.length;
        const started = () => childrenNamed(driverPid, QUILLMAR_BINARY).filter((p) => !before.has(p));
        // The driver picks the program's inspector port by binding a free port and letting it
        // go; any process on the machine may take that port before the program binds it, and
        // the program then runs with no inspector, so the session never comes. That clash
        // alone, named in the program's output, is met with a new program (and a new port).
        const clash = new AbortController();
        const watch = setInterval(() => {
          if (INSPECTOR_PORT_TAKEN.test(out.slice(asked))) clash.abort();
        }, 50);
        try {
          created = (await call('POST', '/session', { capabilities }, clash.signal)) as { sessionId: string };
        } catch (e) {
          const pids = started();
          if (clash.signal.aborted && attempt < 3) {
            for (const p of pids) signalUnlessGone(p, 'SIGKILL');
            await waitFor('the program without an inspector to end', () => pids.every((p) => !running(p)) || null);
            continue;
          }
          // A session that never comes says why only in what the driver and the program printed.
          throw new Error(
            `${(e as Error).message}\nprograms started for it: ${pids.join(', ') || 'none'}\nwhat the driver and the program printed since:\n${out.slice(asked).slice(-4000)}`,
            { cause: e },
          );
        } finally {
          clearInterval(watch);
        }
      }
      const id = created.sessionId;
      const pid = await waitFor('the program', () => childrenNamed(driverPid, QUILLMAR_BINARY).find((p) => !before.has(p)));
      const s = `/session/${id}`;
      const element = async (css: string) =>
        ((await call('POST', `${s}/element`, { using: 'css selector', value: css })) as Json)[ELEMENT] as string;
      const session: Session = {
        id,
        pid,
        async run<T>(body: string, ...args: unknown[]) {
          // An async body's result is handed back through WebDriver's callback.
          const script = `const done = arguments[arguments.length - 1]; Promise.resolve().then(async () => { ${body} }).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e && e.stack || e) }));`;
          const r = (await call('POST', `${s}/execute/async`, { script, args })) as { ok?: T; err?: string };
          if (r.err !== undefined) throw new Error(r.err);
          return r.ok as T;
        },
        // A wait that fails says what the page showed instead (a question over it, an error).
        find: (css, timeoutMs = 20_000) =>
          waitFor(css, () => element(css), timeoutMs).catch(async (e: unknown) => {
            const shown = await session.run<string>('return document.body.innerText.slice(0, 600)').catch(() => '(unreadable)');
            throw new Error(`${String(e)}\nthe page showed: ${shown}`);
          }),
        // Until the element takes the click: one just shown may not be laid out yet.
        async click(css) {
          await waitFor(`a click on ${css}`, async () => (await call('POST', `${s}/element/${await element(css)}/click`, {}), true));
        },
        async type(css, text) {
          await call('POST', `${s}/element/${await session.find(css)}/value`, { text });
        },
        async keys(text) {
          const held = new Set<string>();
          const steps: Json[] = [];
          for (const key of text) {
            if (MODIFIERS.has(key) && held.delete(key)) steps.push({ type: 'keyUp', value: key });
            else if (MODIFIERS.has(key)) {
              held.add(key);
              steps.push({ type: 'keyDown', value: key });
            } else steps.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key });
          }
          for (const key of held) steps.push({ type: 'keyUp', value: key });
          await call('POST', `${s}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: steps }] });
        },
        async timeouts(limits) {
          await call('POST', `${s}/timeouts`, limits);
        },
        async inPage<T>(part: string, body: string) {
          const home = (await call('GET', `${s}/window`)) as string;
          try {
            for (const handle of (await call('GET', `${s}/window/handles`)) as string[]) {
              if (handle === home) continue;
              await call('POST', `${s}/window`, { handle });
              if ((await session.run<string>('return location.href')).includes(part)) return await session.run<T>(body);
            }
          } finally {
            await call('POST', `${s}/window`, { handle: home });
          }
          throw new Error(`no page at ${part}`);
        },
        async end() {
          await call('DELETE', s).catch(() => undefined);
          if (running(pid)) signalUnlessGone(pid, 'SIGTERM');
          await waitFor('the program to end', () => (running(pid) ? null : true), 20_000);
        },
      };
      return session;
    },
    x(tool, args) {
      const r = spawnSync(tool, args, { env: xenv, encoding: 'utf8', timeout: scaled(20_000) });
      if (r.status !== 0) throw new Error(`${tool} ${args.join(' ')}: ${r.stderr || r.error}`);
      return r.stdout;
    },
    shown() {
      const ids = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '.'], { env: xenv, encoding: 'utf8' })
        .stdout.trim()
        .split('\n')
        .filter(Boolean);
      return ids.map((id) => spawnSync('xdotool', ['getwindowname', id], { env: xenv, encoding: 'utf8' }).stdout.trim());
    },
    windows(title = 'Quillmar') {
      // A window that goes while the search looks at it fails the whole search: look again.
      for (let attempt = 1; ; attempt++) {
        try {
          return desktop
            .x('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`])
            .split('\n')
            .map((w) => w.trim())
            .filter((w) => w !== '');
        } catch (e) {
          if (attempt >= 5 || !String(e).includes('BadWindow')) throw e;
        }
      }
    },
    window: (title = 'Quillmar') =>
      waitFor(
        `the window "${title}"`,
        () =>
          desktop
            .x('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`])
            .trim()
            .split('\n')[0] || null,
      ),
    async chooseFolder(title, folder) {
      await answerFileDialog(title, `${folder.replace(/\/+$/, '')}/`);
    },
    async chooseFile(title, file) {
      await answerFileDialog(title, file);
    },
    closeButton(window) {
      desktop.x('python3', ['-c', SEND_DELETE, window]);
    },
    clipboardImage: (png) => offer(png, ['-t', 'image/png'], 'image/png'),
    clipboardText: (file) => offer(file, [], 'UTF8_STRING'),
    async stop() {
      // The program, its web engine's processes and the driver are gone before their folders
      // are: one still writing its data there would make the removal fail.
      const left = [driverPid, ...descendants(driverPid)];
      for (const o of owners) if (o.exitCode === null) o.kill('SIGTERM');
      for (const p of childrenNamed(driverPid, QUILLMAR_BINARY)) signalUnlessGone(p, 'SIGTERM');
      if (running(driverPid)) signalUnlessGone(driverPid, 'SIGTERM');
      await ended('the program, its web engine and the driver', () => left.filter(running));
      await waitFor('the bus to end', () => (bus.exitCode !== null || bus.signalCode !== null ? true : null), 10_000).catch(() =>
        bus.kill('SIGTERM'),
      );
      // A program that has ended leaves its web engine's processes behind for a moment, no
      // longer below the driver, and they may still be writing the program's data folder:
      // whatever ran on this display has ended before a test removes its folders.
      await ended('what ran on the display', () => onDisplay(display, serverStart));
      // A crash the test itself did not meet (a window it had finished with) is still told.
      const stacks = crashStacks(cores);
      if (stacks) console.error(`[desktop] a process of the session crashed:${stacks}`);
      xvfb.kill('SIGTERM');
      rmSync(root, { recursive: true, force: true });
    },
  };
  return desktop;
}

/**
 * For each core file in `folder`: the program it was, the signal, and the stack of the thread
 * that took it, as gdb reads them; empty when nothing crashed. A core is complete by the time
 * its process's end is seen (the kernel writes it before the process lets go of its files).
 * Each core is read once: a failure kept from a later retry still tells it.
 */
const stacksRead = new Map<string, string>();
function crashStacks(folder: string): string {
  let text = '';
  for (const name of readdirSync(folder).filter((f) => f.startsWith('core'))) {
    const core = join(folder, name);
    const key = `${core} ${statSync(core).mtimeMs}`;
    let read = stacksRead.get(key);
    if (read === undefined) {
      const program = /Core was generated by `([^\s`']+)/.exec(gdbSays(['-c', core]))?.[1];
      read = `\n--- ${name} (${program ?? 'program unknown'}) ---\n${gdbSays(['-ex', 'bt 40', ...(program ? [program] : []), core])}`;
      stacksRead.set(key, read);
    }
    text += read;
  }
  return text;
}

/**
 * Where each thread of a running process waits, for a program that does not end: first what
 * the kernel says of each (read at once, so it holds even when gdb is slow), then each
 * thread's stack as gdb reads it when it attaches, within `gdbMs`.
 */
export function threadStacks(pid: number, gdbMs = 30_000): string {
  const read = (path: string) => {
    try {
      return readFileSync(path, 'utf8').trim();
    } catch (e) {
      return `(${(e as NodeJS.ErrnoException).code ?? String(e)})`;
    }
  };
  let tasks: string[];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return `process ${pid} is gone`;
  }
  // A thread's own /proc entry reads like a process's.
  const kernel = tasks.map((t) => {
    const stat = processStat(Number(t));
    const dir = `/proc/${pid}/task/${t}`;
    return `${t} ${stat?.comm ?? '?'} ${stat?.state ?? '?'} wchan=${read(`${dir}/wchan`)}\n${read(`${dir}/stack`)}`;
  });
  return `${kernel.join('\n')}\n${gdbSays(['-p', String(pid), '-ex', 'thread apply all bt 25'], gdbMs)}`;
}

/** What gdb prints in batch mode for `args`, without its lines for each thread it found and for its thread library. */
function gdbSays(args: string[], timeoutMs = 60_000): string {
  const run = spawnSync('gdb', ['-batch', '-nx', ...args], { encoding: 'utf8', timeout: scaled(timeoutMs) });
  const said = (run.stdout ?? '')
    .split('\n')
    .filter((l) => !/^\[New LWP|^\[Thread debugging|^Using host libthread_db/.test(l))
    .join('\n');
  return run.error ? `${said}${String(run.error)}` : said;
}

/**
 * A click of the real mouse (button 1 unless told) on the middle of an element of `window`'s
 * page, once a person could aim at it: the element stands where it stood at the last look (a
 * bar still sliding in or a list still growing moves it) and nothing else covers its middle.
 */
export async function mouseClick(desktop: Desktop, s: Session, window: string, css: string, button = 1): Promise<void> {
  let before = '';
  const at = await waitFor(`${css} in place and uncovered`, async () => {
    const seen = await s.run<{ x: number; y: number; rect: string; hit: boolean } | null>(
      `const el = document.querySelector(${JSON.stringify(css)});
      if (!el) return null;
      const r = el.getBoundingClientRect();
      const x = Math.round(r.x + r.width / 2), y = Math.round(r.y + r.height / 2);
      const top = document.elementFromPoint(x, y);
      return { x, y, rect: [r.x, r.y, r.width, r.height].join(' '), hit: !!top && (el === top || el.contains(top) || top.contains(el)) };`,
    );
    if (!seen) return null;
    const still = seen.rect === before;
    before = seen.rect;
    return still && seen.hit ? seen : null;
  });
  await pressAt(desktop, window, at, [String(button)]);
}

/**
 * Moves the real pointer to (x, y) of `window`, then sends `xdotool click` with `click`'s
 * arguments once no other shown window of the screen covers that point. The toolkit's
 * tooltip of what the pointer rested on before is a window of its own above the page, where
 * the page cannot see it, and it can cover what is clicked (the search toggle's covers the
 * image search button below it).
 */
export async function pressAt(desktop: Desktop, window: string, at: { x: number; y: number }, click: string[]): Promise<void> {
  desktop.x('xdotool', ['mousemove', '--window', window, String(at.x), String(at.y)]);
  const point = screenPoint(desktop, window, at);
  await waitFor(`(${at.x}, ${at.y}) of window ${window} clear of other windows`, () =>
    coveringWindows(desktop, window, point).length === 0 ? true : null,
  );
  desktop.x('xdotool', ['click', ...click]);
}

/** The page point at the middle of the first element matching `css` (`down` of its height from its top). */
export const centreOf = (s: Session, css: string, down = 0.5): Promise<{ x: number; y: number }> =>
  s.run<{ x: number; y: number }>(
    `const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height * ${down}) }`,
  );

/** Where the point (x, y) of `window` is on the screen. */
export function screenPoint(desktop: Desktop, window: string, at: { x: number; y: number }): { x: number; y: number } {
  const geometry = desktop.x('xdotool', ['getwindowgeometry', '--shell', window]);
  const value = (k: string) => Number(new RegExp(`^${k}=(-?\\d+)`, 'm').exec(geometry)?.[1] ?? 0);
  return { x: value('X') + at.x, y: value('Y') + at.y };
}

/** The shown windows of the screen above `window` whose box holds the screen's `point`. */
export function coveringWindows(desktop: Desktop, window: string, point: { x: number; y: number }): string[] {
  const own = Number(window);
  const found: string[] = [];
  // xwininfo lists the screen's windows from the top down: only those before `window` lie over it.
  for (const line of desktop.x('xwininfo', ['-root', '-children']).split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)\s*$/.exec(line);
    if (!m) continue;
    if (Number(m[1]) === own) break;
    const [w, h, x, y] = [Number(m[2]), Number(m[3]), Number(m[6]), Number(m[7])];
    if (point.x < x || point.x >= x + w || point.y < y || point.y >= y + h) continue;
    if (viewable(desktop, m[1])) found.push(m[1]);
  }
  return found;
}

// Whether the window `id` is shown. One that went after the screen's list was read (a
// tooltip that timed out, a menu that closed) covers nothing any more.
function viewable(desktop: Desktop, id: string): boolean {
  try {
    return /Map State: IsViewable/.test(desktop.x('xwininfo', ['-id', id]));
  } catch (e) {
    if (/No such window/.test(String(e))) return false;
    throw e;
  }
}

// True once the caret of the focused editor has nothing after it, else null (for `waitFor`).
const CARET_AT_END = `const editor = document.activeElement?.closest('.ProseMirror');
const sel = getSelection();
if (!editor || !sel || sel.rangeCount === 0 || !editor.contains(sel.focusNode)) return null;
const rest = document.createRange();
rest.setStart(sel.focusNode, sel.focusOffset);
rest.setEnd(editor, editor.childNodes.length);
return rest.toString() === '' || null;`;

/**
 * A real click at (x, y) of `window` into the editor of the page whose address holds
 * `page`, then Ctrl+End, with the caret at the end of the text when this returns. WebKitGTK
 * queues mouse and key events apart, so a key pressed just after a click can reach the page
 * before it: the key waits for the page's mouseup, and the caret's place is waited for too.
 */
export async function clickToTextEnd(desktop: Desktop, s: Session, window: string, page: string, x: number, y: number): Promise<void> {
  await waitFor(`the page at ${page}`, () =>
    s.inPage<boolean>(page, `window.__mouseUps = 0; document.addEventListener('mouseup', () => window.__mouseUps++, true); return true;`),
  );
  await pressAt(desktop, window, { x, y }, ['1']);
  await waitFor('the click in the page', () => s.inPage<boolean>(page, 'return window.__mouseUps > 0 || null'));
  desktop.x('xdotool', ['key', 'ctrl+End']);
  await waitFor('the caret at the end of the text', () => s.inPage<boolean>(page, CARET_AT_END));
}

/**
 * Waits until the focused editor of the page whose address holds `page` shows `text` at its
 * end. Keys xdotool sent are still queued in the toolkit when it returns, and a close that
 * overtakes them would test the queue, not the save: a person closes once the words show.
 */
export async function typedTextShown(s: Session, page: string, text: string): Promise<void> {
  await waitFor(`"${text}" shown in the page`, () =>
    s.inPage<boolean>(
      page,
      `return document.activeElement?.closest('.ProseMirror')?.textContent.endsWith(${JSON.stringify(text)}) || null`,
    ),
  );
}

/** A right click of the real mouse on the middle of an element of `window`'s page. */
export const rightClick = (desktop: Desktop, s: Session, window: string, css: string) => mouseClick(desktop, s, window, css, 3);

/** True while the page shows an element matching `css`, else null (for `waitFor`). */
export const shown = (s: Session, css: string) => s.run<boolean>(`return document.querySelector(${JSON.stringify(css)}) ? true : null`);

/**
 * Waits until a region of `window` (an ImageMagick geometry such as "80x26+14+150") is drawn:
 * no longer one flat colour. On a loaded machine a window's page can take seconds to show
 * anything, and a real click before that lands on nothing.
 */
export async function waitForDrawn(desktop: Desktop, window: string, region: string, probe: string, timeoutMs = 60_000): Promise<void> {
  await waitFor(
    `${region} of window ${window} drawn`,
    () => {
      desktop.x('import', ['-window', window, probe]);
      const spread = Number(
        desktop.x('convert', [probe, '-crop', region, '+repage', '-colorspace', 'gray', '-format', '%[fx:maxima-minima]', 'info:']),
      );
      return spread > 0.3 || null;
    },
    timeoutMs,
  );
}

/**
 * Keeps a picture of `window` at `path` once what it shows has settled: under Xvfb the
 * window's picture can lag the page by a second or more, so it is taken again until three
 * takes 400 ms apart are the same (or the scaled `timeoutMs` has passed: a picture is kept either way).
 */
export async function settledShot(desktop: Desktop, window: string, path: string, timeoutMs = 15_000): Promise<void> {
  const pixels = () => {
    desktop.x('import', ['-window', window, path]);
    return desktop.x('identify', ['-format', '%#', path]);
  };
  let last = pixels();
  let same = 0;
  const until = Date.now() + scaled(timeoutMs);
  while (same < 2 && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 400));
    const next = pixels();
    same = next === last ? same + 1 : 0;
    last = next;
  }
}

/**
 * Waits for the window's own question (`page-question`), keeps a picture of the window at `shot`,
 * and answers it with a real click on its action, or on Cancel unless `yes`; settles once the
 * question is gone. Its title and lines, as it showed them.
 */
export async function answerPageQuestion(
  desktop: Desktop,
  s: Session,
  window: string,
  yes: boolean,
  shot: string,
): Promise<{ title: string | null; message: string }> {
  const shownQuestion = await waitFor('the question', () =>
    s.run<{ title: string | null; message: string } | null>(
      `const q = document.querySelector('[data-testid=page-question]');
       return q ? { title: q.querySelector('h2')?.textContent ?? null, message: [...q.querySelectorAll('.qm-confirm-body p')].map((p) => p.textContent).join('\\n') } : null;`,
    ),
  );
  await settledShot(desktop, window, shot);
  await mouseClick(desktop, s, window, `[data-testid=page-question] [data-testid=${yes ? 'page-question-ok' : 'page-question-cancel'}]`);
  await waitFor('the question to close', async () => ((await shown(s, '[data-testid=page-question]')) ? null : true));
  return shownQuestion;
}
