// The shell services through the real `quillmar --serve`: files under the granted folders,
// windows a page opens and destroys, dialogs answered on the program's input, the user's
// close button and a destroy from the input.

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { callCommand } from '../../client/invoke';
import { dialogs, events, fs, windows } from '../../client/shell';
import { moveIntoTrash } from '../../client/trashMove';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('shell services through quillmar --serve', () => {
  let host: ServeHandle;
  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html', 'note-window.html'], input: true });
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
  });

  it('serves pages with the desktop policy and the loopback socket', async () => {
    const res = await fetch(`${host.origin}/index.html?token=${host.token}`);
    const policy = res.headers.get('content-security-policy') ?? '';
    expect(policy).toContain("default-src 'self'");
    expect(policy).toContain(`connect-src 'self' ${host.wsBase}`);
  });

  it('reads and writes inside a granted folder and refuses outside it', async () => {
    const main = await host.connect('/');
    setBridge(main);
    const dir = join(host.dataDir, 'granted');
    await callCommand('grant_fs_scope', { path: host.dataDir });
    await fs.mkdir(dir, { recursive: true });
    await fs.writeTextFile(join(dir, 'a.txt'), 'text');
    expect(await fs.readTextFile(join(dir, 'a.txt'))).toBe('text');
    await fs.writeFile(join(dir, 'b.bin'), new Uint8Array([0, 1, 255]));
    expect([...(await fs.readFile(join(dir, 'b.bin')))]).toEqual([0, 1, 255]);
    expect((await fs.readDir(dir)).map((e) => e.name).sort()).toEqual(['a.txt', 'b.bin']);
    expect(await fs.resolveDirectory('appLocalData')).toBe(host.dataDir);
    await expect(fs.readTextFile('/etc/hostname')).rejects.toBe('forbidden path: /etc/hostname');
    await expect(fs.readTextFile(join(dir, 'missing'))).rejects.toBe('No such file or directory (os error 2)');
  });

  it('writes a new file only under a free name, and moves into a trash folder without replacing anything', async () => {
    const dir = join(host.dataDir, 'granted', 'trash-test');
    await fs.mkdir(dir, { recursive: true });
    await fs.writeTextFile(join(dir, 'taken'), 'first');
    await expect(fs.writeTextFile(join(dir, 'taken'), 'second', { createNew: true })).rejects.toThrow('File exists (os error 17)');
    await expect(fs.writeFile(join(dir, 'taken'), new Uint8Array([1]), { createNew: true })).rejects.toThrow('(os error 17)');
    expect(await fs.readTextFile(join(dir, 'taken'))).toBe('first');

    await fs.writeTextFile(join(dir, 'copy'), 'the copy');
    const trash = join(dir, '.trash');
    await fs.mkdir(trash);
    await fs.writeTextFile(join(trash, 'conflict_1_copy'), 'someone else');
    expect(await moveIntoTrash(join(dir, 'copy'), trash, ['conflict_1_copy', 'conflict_2_copy'])).toBe(join(trash, 'conflict_2_copy'));
    expect(await fs.readTextFile(join(trash, 'conflict_1_copy'))).toBe('someone else');
    expect(await fs.readTextFile(join(trash, 'conflict_2_copy'))).toBe('the copy');
    expect(await fs.exists(join(dir, 'copy'))).toBe(false);
    await fs.writeTextFile(join(dir, 'copy'), 'again');
    expect(await moveIntoTrash(join(dir, 'copy'), trash, ['conflict_1_copy', 'conflict_2_copy'])).toBeNull();
    expect(await fs.readTextFile(join(dir, 'copy'))).toBe('again');
  });

  it("opens a window only under its page's label, and a destroy closes its sockets", async () => {
    const main = await host.connect('/');
    setBridge(main);
    await expect(windows.create({ label: 'note-x', url: 'note-window.html?noteId=y' })).rejects.toMatch(/label note-x/);
    const opened = host.nextOutput((l) => l.window === 'note-n1');
    await windows.create({ label: 'note-n1', url: 'note-window.html?noteId=n1' });
    const line = await opened;
    expect(String(line.url)).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/note-window\.html\?noteId=n1&token=/);

    const note = await host.connect('/note-window.html?noteId=n1');
    setBridge(note);
    await windows.setContentProtected(true);
    expect(await windows.isDecorated()).toBe(true);
    expect(await windows.theme()).toBe('dark');
    const gone = new Promise<unknown>((resolve) => void main.listen('window:destroyed', resolve));
    const closed = host.nextOutput((l) => l.closed === 'note-n1');
    // The destroy answers before the socket closes, or not at all once it has.
    void windows.destroy().catch(() => undefined);
    expect(await closed).toEqual({ closed: 'note-n1' });
    expect(await gone).toEqual({ label: 'note-n1' });
  });

  it("lists windows, keeps their maximized and minimized states, and hands a page's own close to its listener", async () => {
    const main = await host.connect('/');
    setBridge(main);
    expect(await windows.labels()).toContain('main');
    const resized = new Promise<unknown>((resolve) => void main.listen('window:resized', resolve));
    expect(await windows.isMaximized()).toBe(false);
    await windows.toggleMaximize();
    expect(await resized).toMatchObject({ width: expect.any(Number), height: expect.any(Number) });
    expect(await windows.isMaximized()).toBe(true);
    await windows.minimize();
    expect(await windows.isMinimized('main')).toBe(true);
    await windows.unminimize('main');
    expect(await windows.isMinimized()).toBe(false);
    await windows.startDragging();

    const note = await host.connect('/note-window.html?noteId=n3');
    setBridge(note);
    await expect(windows.toggleMaximize()).rejects.toBe('Command window|toggle_maximize not allowed by ACL');
    let heard!: () => void;
    const requested = new Promise<void>((resolve) => (heard = resolve));
    await events.onCloseRequested(() => heard());
    await windows.close();
    await requested;
    expect(await windows.labels()).toContain('note-n3');
    await windows.destroy().catch(() => undefined);
  });

  it('shows dialogs on the output and takes their answers from the input', async () => {
    setBridge(await host.connect('/'));
    const asked = host.nextOutput((l) => l.kind === 'open');
    const answer = dialogs.open({ title: 'Pick', multiple: true });
    const shown = await asked;
    expect(shown).toMatchObject({ kind: 'open', title: 'Pick', multiple: true, directory: false });
    host.send({ dialog: shown.dialog, answer: ['/a', '/b'] });
    expect(await answer).toEqual(['/a', '/b']);

    const question = host.nextOutput((l) => l.kind === 'message');
    const reply = dialogs.ask('Sure?', { okLabel: 'Yes', cancelLabel: 'No' });
    const q = await question;
    expect(q).toMatchObject({ message: 'Sure?', ask: true, okLabel: 'Yes', cancelLabel: 'No' });
    host.send({ dialog: q.dialog, answer: false });
    expect(await reply).toBe(false);
  });

  it('hands the close button to a page that listens, focuses and destroys on the input', async () => {
    const note = await host.connect('/note-window.html?noteId=n2');
    setBridge(note);
    let focused!: () => void;
    const heardFocus = new Promise<void>((resolve) => (focused = resolve));
    await events.onFocus(() => focused());
    host.send({ focus: 'note-n2' });
    await heardFocus;
    expect(await windows.isFocused()).toBe(true);

    let heard!: () => void;
    const requested = new Promise<void>((resolve) => (heard = resolve));
    await events.onCloseRequested(() => heard()); // resolves once the host has the registration
    host.send({ close: 'note-n2' });
    await requested;
    expect(host.stderr()).not.toMatch(/close:/);

    const closed = host.nextOutput((l) => l.closed === 'note-n2');
    host.send({ destroy: 'note-n2' });
    expect(await closed).toEqual({ closed: 'note-n2' });
    expect(readFileSync(join(host.dataDir, 'granted', 'a.txt'), 'utf8')).toBe('text');
  });
  it('reports files dropped on a window from the input, and refuses a drop without paths', async () => {
    const main = await host.connect('/');
    setBridge(main);
    let heard!: (p: unknown) => void;
    const dropped = new Promise<unknown>((resolve) => (heard = resolve));
    await events.listen('window:file-drop', (p) => heard(p));
    host.send({ drop: { window: 'main', paths: 'not a list' } });
    host.send({ drop: { window: 'main', paths: ['/tmp/a b.png', '/tmp/c.JPG'], x: 12.5, y: 40 } });
    expect(await dropped).toEqual({ paths: ['/tmp/a b.png', '/tmp/c.JPG'], x: 12.5, y: 40 });
    // The complaint goes to the program's error output, read on its own pipe.
    await expect.poll(() => host.stderr()).toMatch(/a drop needs "window" and string "paths"/);
  });
  it('lets the page read a dropped file, and that file alone', async () => {
    const outside = mkdtempSync(join(tmpdir(), 'quillmar-dropped-'));
    try {
      for (const name of ['in.txt', 'beside.txt']) writeFileSync(join(outside, name), name);
      setBridge(await host.connect('/'));
      await expect(fs.readTextFile(join(outside, 'in.txt'))).rejects.toMatch(/^forbidden path: /);
      let heard!: () => void;
      const dropped = new Promise<void>((resolve) => (heard = resolve));
      await events.listen('window:file-drop', () => heard());
      host.send({ drop: { window: 'main', paths: [join(outside, 'in.txt')], x: 1, y: 1 } });
      await dropped;
      expect(await fs.readTextFile(join(outside, 'in.txt'))).toBe('in.txt');
      await expect(fs.readTextFile(join(outside, 'beside.txt'))).rejects.toMatch(/^forbidden path: /);
    } finally {
      rmSync(outside, { recursive: true, force: true });
    }
  });
});

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('dialogs of quillmar --serve without input', () => {
  let host: ServeHandle;
  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
  });

  it('cancels every dialog once standard input has ended', async () => {
    setBridge(await host.connect('/'));
    expect(await dialogs.open({ title: 'Pick' })).toBeNull();
    expect(await dialogs.save({})).toBeNull();
    expect(await dialogs.ask('Sure?')).toBe(false);
  });
});
