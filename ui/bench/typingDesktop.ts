// Typing into a large note in the program's own desktop window (GTK and WebKitGTK under a
// virtual X server): 200 characters as real X key presses 15 ms apart at the end of a 1 MB
// note, then at once a real click on "+" (a new note). Afterwards the program is closed
// (it saves what it holds) and the stored bodies are read: every character must be in the
// first note and none in the new one. The page notes when each typed character is first
// drawn (the animation frame after it entered the document); key-to-screen is that time
// less the time the key was sent. Then, as the floor, the same keys go the same way into the
// framework's bare editor (the same schema and body, no note behind it) laid over the
// window's own editor. Run with `npm run bench:typing-desktop`.

import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { setBridge } from '../client/bridge';
import { call } from '../client/invoke';
import { id8 } from '../tests/noteSeed';
import { haveBinary, startServe } from '../tests/serveHost';
import { seedPlainVault } from '../tests/desktop/seedVault';
import { desktopTools, running, startDesktop, waitFor, type Desktop } from '../tests/desktop/desktopHost';
import { editorStepsScript } from './lib/editorSteps';
import { percentile } from './lib/percentile';

const KEYS = 200;
const KEY_GAP_MS = 15;
const NOTE_BYTES = 1_000_000;
// Lower-case words and spaces: each one X key without a modifier.
const TYPED = 'the quick brown fox jumps over the lazy dog '.repeat(5).slice(0, KEYS);
const PARAGRAPH = `<p>${'a line of an old and long note that fills the editor with text '.repeat(2)}</p>`;
const BIG_BODY = PARAGRAPH.repeat(Math.ceil(NOTE_BYTES / PARAGRAPH.length));

// Sends each character as an X key press and release through XTest, KEY_GAP_MS apart, and
// prints the wall-clock time (ms) each press was sent, as JSON.
const SEND_KEYS = `
import ctypes, json, sys, time
x = ctypes.CDLL("libX11.so.6"); t = ctypes.CDLL("libXtst.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XStringToKeysym.restype = ctypes.c_ulong; x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte; x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d: sys.exit("no display")
text, gap = sys.argv[1], float(sys.argv[2]) / 1000
codes = {c: x.XKeysymToKeycode(d, x.XStringToKeysym(b"space" if c == " " else c.encode())) for c in set(text)}
sent = []
start = time.monotonic()
for i, c in enumerate(text):
    wait = start + i * gap - time.monotonic()
    if wait > 0: time.sleep(wait)
    sent.append(time.time() * 1000)
    t.XTestFakeKeyEvent(d, codes[c], 1, 0); t.XTestFakeKeyEvent(d, codes[c], 0, 0); x.XFlush(d)
print(json.dumps(sent))
`;

// In the page: the time each typed character was first drawn, by its index, in the editor
// body `css` names.
const watch = (css: string) => `
window.__typingWatch?.disconnect();
const body = document.querySelector(${JSON.stringify(css)});
const last = () => body.lastElementChild?.textContent ?? '';
const base = last().length;
const drawn = [];
let pending = false;
const observer = new MutationObserver(() => {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => {
    pending = false;
    const at = performance.timeOrigin + performance.now();
    const n = last().length - base;
    while (drawn.length < n) drawn.push(at);
  });
});
observer.observe(body, { subtree: true, characterData: true, childList: true });
window.__typingWatch = observer;
window.__typingDrawn = drawn;

return base;
`;

const typedLatency = (drawn: number[], sent: number[]) => drawn.slice(0, KEYS).map((at, i) => at - sent[i]);
const latencyText = (latency: number[]) =>
  `key-to-screen p50 ${percentile(latency, 50).toFixed(1)} ms, p95 ${percentile(latency, 95).toFixed(1)} ms, last key ${latency.length >= KEYS ? latency[KEYS - 1].toFixed(1) : 'not drawn'} ms`;

describe.skipIf(!haveBinary || desktopTools().length > 0)('typing into a 1 MB note in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-typing-bench-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop | null = null;
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(`${KEYS} keys ${KEY_GAP_MS} ms apart, then "+": every key in the first note`, async () => {
    const nb = await seedPlainVault(root, data, vault, 1, { title: () => 'Large', content: () => BIG_BODY });
    desktop = await startDesktop();
    const s = await desktop.launch(['--data-dir', data]);
    await s.find(`[data-note-id=${id8(0)}]`, 60_000);
    await s.click(`[data-note-id=${id8(0)}]`);
    await waitFor(
      'the large note in the editor',
      () =>
        s.run<boolean>(`return (document.querySelector('[data-testid=editor-body] .ProseMirror')?.childElementCount ?? 0) > 1000 || null`),
      120_000,
    );
    const window = await desktop.window();
    // The caret at the end of the body, its last paragraph in view.
    await s.run(
      `const b = document.querySelector('[data-testid=editor-body] .ProseMirror'); b.focus(); const r = document.createRange(); r.selectNodeContents(b.lastElementChild); r.collapse(false); const sel = getSelection(); sel.removeAllRanges(); sel.addRange(r); b.lastElementChild.scrollIntoView();`,
    );
    const plus = await s.run<{ x: number; y: number }>(
      `const r = document.querySelector('[data-testid=new-note]').getBoundingClientRect(); return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`,
    );
    await s.run(watch('[data-testid=editor-body] .ProseMirror'));
    desktop.x('xdotool', ['windowfocus', '--sync', window]);

    const sent = JSON.parse(desktop.x('python3', ['-c', SEND_KEYS, TYPED, String(KEY_GAP_MS)])) as number[];
    // The click at once after the last key, as a person reaching for "+".
    desktop.x('xdotool', ['mousemove', '--window', window, String(plus.x), String(plus.y), 'click', '1']);
    await waitFor(
      'a second note in the list',
      () => s.run<boolean>(`return document.querySelectorAll('[data-testid=note-item]').length === 2 || null`),
      60_000,
    );
    const drawn = await s.run<number[]>('return window.__typingDrawn');
    console.log(
      `[typing-desktop] ${KEYS} keys ${KEY_GAP_MS} ms apart into ${(BIG_BODY.length / 1e6).toFixed(2)} MB: drawn ${drawn.length}/${KEYS}; ` +
        `${latencyText(typedLatency(drawn, sent))}; load ${loadavg()[0].toFixed(1)}`,
    );

    // The floor: the bare editor over the window's own editor, the caret at the end of the same body.
    await s.run(`${await editorStepsScript()}\n;quillmarEditorBench.installEditorBench();`);
    await s.run(
      `const r = document.querySelector('[data-testid=editor-body]').getBoundingClientRect(); return window.benchTypingFloor(arguments[0], { left: r.left, top: r.top, width: r.width, height: r.height });`,
      BIG_BODY,
    );
    await s.run(watch('[data-bench-floor] .ProseMirror'));
    desktop.x('xdotool', ['windowfocus', '--sync', window]);
    const floorSent = JSON.parse(desktop.x('python3', ['-c', SEND_KEYS, TYPED, String(KEY_GAP_MS)])) as number[];
    const floorDrawn = await waitFor(
      'every key drawn in the bare editor',
      () => s.run<number[] | null>(`return window.__typingDrawn.length >= ${KEYS} ? window.__typingDrawn : null`),
      60_000,
    );
    console.log(
      `[typing-desktop] the same into the bare editor (floor): ${latencyText(typedLatency(floorDrawn, floorSent))}; load ${loadavg()[0].toFixed(1)}`,
    );

    // Closed as the title bar's close does: the page saves what it holds, then the program ends.
    desktop.closeButton(window);
    await waitFor('the program to end after saving', () => (running(s.pid) ? null : true), 60_000).catch((e: unknown) => {
      throw new Error(`${String(e)}; windows shown: ${JSON.stringify(desktop?.shown())}; ${desktop?.output().slice(-3000)}`);
    });
    await s.end().catch(() => undefined);
    const serve = await startServe({ barePages: ['index.html'], args: ['--data-dir', data] });
    let bodies: { id: string; content: string }[];
    try {
      setBridge(await serve.connect('/'));
      await call('grant_fs_scope', { path: root });
      await call('notes_db_open', { notebookPath: nb });
      const metas = (await call('notes_db_load_all_meta', {
        notebookPath: nb,
        limit: null,
        offset: null,
        deriveThumbnails: false,
        orderBy: null,
        ids: null,
      })) as { id: string; title: string | null }[];
      bodies = [];
      for (const m of metas)
        bodies.push({
          id: m.id,
          content: `${m.title ?? ''}\n${String(await call('notes_db_load_note_content', { notebookPath: nb, noteId: m.id }))}`,
        });
      await call('notes_db_close', { notebookPath: nb });
    } finally {
      setBridge(null);
      await serve.stop();
    }

    const first = bodies.find((b) => b.id === id8(0))?.content ?? '';
    const others = bodies.filter((b) => b.id !== id8(0));
    console.log(
      `[typing-desktop] first note ends with ${JSON.stringify(first.slice(-60))}; the others: ${JSON.stringify(others.map((o) => o.content.slice(0, 80)))}`,
    );
    expect(first.endsWith(`${TYPED.trimEnd()}</p>`) || first.includes(TYPED.trimEnd())).toBe(true);
    for (const o of others) expect(o.content).not.toMatch(/quick|brown|lazy/);
    expect(drawn.length).toBeGreaterThanOrEqual(KEYS);
  }, 600_000);
});
