// The frame's small machines: overlay keys, the decoration chain, the drag-drop guard,
// the yen-key rule, page identities and the note window's address.
import { describe, expect, it } from 'vitest';
import { removeTempUnlockKeys } from '../../frame/boot';
import { createDecorationChain } from '../../frame/decorations';
import { createDragDropGuard } from '../../window/dragDropGuard';
import { overlayLetsKeyThrough } from '../../frame/overlayKeys';
import { overlayTexts } from '../../frame/BlockingOverlay';
import { windowIdentity } from '../../window/windowKind';
import { compactWindowUrl, noteTitleFromQuery, noteWindowUrl, readNoteWindowSize } from '../../window/windows';
import { installYenKeyRule, yenKeyApplies, YEN_SIGN, type YenKeyField, type YenKeyPress } from '../../frame/yenKey';

describe('blocking overlay keys', () => {
  it('swallows everything while waiting, and lets Tab, Ctrl+C and its own button through once it offers one', () => {
    const k = (key: string, ctrlKey = false) => ({ key, ctrlKey });
    const cases: [string, { key: string; ctrlKey: boolean }, boolean, boolean][] = [
      ['waiting', k('Tab'), false, false],
      ['waiting', k('c', true), false, false],
      ['waiting', k('Enter'), true, false],
      ['none', k('Tab'), false, false],
      ['can-skip', k('Tab'), false, true],
      ['can-skip', k('c', true), false, true],
      ['can-skip', k('C', true), false, true],
      ['can-skip', k('c'), false, false],
      ['can-skip', k('v', true), false, false],
      ['can-skip', k('Enter'), true, true],
      ['can-skip', k('Enter'), false, false],
      ['notice', k(' '), true, true],
      ['notice', k(' '), false, false],
      ['notice', k('Escape'), true, false],
      ['notice', k('F4'), false, false],
    ];
    for (const [state, key, onButton, through] of cases)
      expect(overlayLetsKeyThrough(state, key, onButton), `${state} ${JSON.stringify(key)} ${onButton}`).toBe(through);
  });
});

describe('blocking overlay texts', () => {
  it('speaks of closing, or of preparing the update while one installs', () => {
    const cases: [string, boolean, string, string | undefined, string | undefined][] = [
      ['waiting', false, 'app.exit_wait_title', undefined, undefined],
      ['can-skip', false, 'app.exit_wait_title', 'app.exit_wait_slow', 'app.exit_wait_skip'],
      ['notice', false, 'app.exit_notice_title', undefined, 'app.exit_notice_ack'],
      ['none', true, 'update.installing', undefined, undefined],
      ['waiting', true, 'update.prepare_wait_title', undefined, undefined],
      ['can-skip', true, 'update.prepare_wait_title', 'update.prepare_wait_slow', 'update.prepare_wait_skip'],
      ['notice', true, 'update.prepare_notice_title', undefined, 'update.prepare_notice_ack'],
    ];
    for (const [state, installing, title, slow, button] of cases) {
      const t = overlayTexts(state, installing);
      expect([t.title, t.slow, t.button], `${state} ${installing}`).toEqual([title, slow, button]);
    }
  });
});

describe('main window decorations', () => {
  function fakeWindow(decorated: boolean | Error, opts: { setFails?: boolean } = {}) {
    const log: string[] = [];
    let state = decorated;
    let inFlight = 0;
    let overlapped = false;
    const calls = {
      async isDecorated() {
        inFlight++;
        if (inFlight > 1) overlapped = true;
        await Promise.resolve();
        inFlight--;
        log.push('read');
        if (state instanceof Error) throw state;
        return state;
      },
      async setDecorations(on: boolean) {
        inFlight++;
        if (inFlight > 1) overlapped = true;
        await Promise.resolve();
        inFlight--;
        log.push(`set ${on}`);
        if (opts.setFails) throw new Error('refused');
        state = on;
      },
    };
    const bars: boolean[] = [];
    return { log, bars, apply: createDecorationChain(calls, (b) => bars.push(b)), overlapped: () => overlapped };
  }

  it('switches decorations with the layout and shows the bar exactly when undecorated, one call after another', async () => {
    const w = fakeWindow(true);
    await Promise.all([w.apply('collapsed'), w.apply('collapsed'), w.apply('pinned')]);
    expect(w.log).toEqual(['read', 'set false', 'read', 'read', 'read', 'read', 'set true', 'read']);
    expect(w.bars).toEqual([true, true, false]);
    expect(w.overlapped()).toBe(false);
  });

  it('shows the bar when the state cannot be read, and reads again after a refused switch', async () => {
    const unreadable = fakeWindow(new Error('gone'));
    expect(await unreadable.apply('pinned')).toBe(true);
    expect(unreadable.log).toEqual(['read', 'read']);
    const refused = fakeWindow(true, { setFails: true });
    expect(await refused.apply('collapsed')).toBe(false);
    expect(refused.log).toEqual(['read', 'set false', 'read']);
  });
});

describe('drag-drop guard', () => {
  it('applies only changes, never counts below zero, retries after a failure and re-applies on request', async () => {
    const calls: boolean[] = [];
    let fail = false;
    const guard = createDragDropGuard(async (on) => {
      calls.push(on);
      if (fail) throw new Error('refused');
    });
    guard.acquire();
    guard.acquire();
    guard.release();
    await guard.settled();
    expect(calls).toEqual([false]);
    guard.release();
    guard.release();
    guard.release();
    await guard.settled();
    expect(calls).toEqual([false, true]);
    fail = true;
    guard.acquire();
    await guard.settled();
    fail = false;
    guard.acquire();
    guard.release();
    await guard.settled();
    // The failed switch left the state unknown, so the next change tries again.
    expect(calls).toEqual([false, true, false, false]);
    await guard.reapply();
    expect(calls).toEqual([false, true, false, false, false]);
  });
});

describe('yen-key rule', () => {
  const press = (over: Partial<YenKeyPress> = {}): YenKeyPress => ({
    code: 'IntlYen',
    key: '\\',
    keyCode: 220,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    shiftKey: false,
    isComposing: false,
    ...over,
  });
  const field = (over: Partial<YenKeyField> & { attrs?: string[] } = {}): YenKeyField => ({
    tagName: 'INPUT',
    type: 'text',
    readOnly: false,
    disabled: false,
    autocomplete: '',
    ...over,
    hasAttribute: (n) => (over.attrs ?? ['data-yen-key']).includes(n),
  });

  it('applies only to the yen key on opted-in, writable, non-secret text fields', () => {
    const cases: [YenKeyPress, YenKeyField | null, boolean][] = [
      [press(), field(), true],
      [press(), field({ tagName: 'TEXTAREA', type: undefined }), true],
      [press(), field({ type: 'search' }), true],
      [press(), field({ type: 'password' }), false],
      [press(), field({ attrs: [] }), false],
      [press(), field({ readOnly: true }), false],
      [press(), field({ disabled: true }), false],
      [press(), field({ autocomplete: 'current-password' }), false],
      [press(), field({ autocomplete: 'one-time-code' }), false],
      [press({ code: 'Backslash' }), field(), false],
      [press({ key: '|' }), field(), false],
      [press({ shiftKey: true }), field(), false],
      [press({ ctrlKey: true }), field(), false],
      [press({ isComposing: true }), field(), false],
      [press({ keyCode: 229 }), field(), false],
      [press(), field({ tagName: 'DIV', type: undefined }), false],
      [press(), null, false],
    ];
    cases.forEach(([p, f, applies], i) => expect(yenKeyApplies(p, f), `case ${i}`).toBe(applies));
  });

  it('inserts the yen sign under a Windows user agent and stays inert on Linux', () => {
    const make = () => {
      const doc = new EventTarget();
      const input = Object.assign(new EventTarget(), {
        ...field(),
        hasAttribute: (n: string) => n === 'data-yen-key',
        value: 'C:',
        selectionStart: 2,
        selectionEnd: 2,
        setRangeText(text: string, start: number, end: number) {
          this.value = this.value.slice(0, start) + text + this.value.slice(end);
        },
      });
      const fire = () => {
        const e = Object.assign(new Event('keydown', { cancelable: true }), press());
        Object.defineProperty(e, 'target', { value: input });
        doc.dispatchEvent(e);
        return e.defaultPrevented;
      };
      return { doc: doc as unknown as Document, input, fire };
    };
    const windows = make();
    installYenKeyRule(windows.doc, 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36');
    expect(windows.fire()).toBe(true);
    expect(windows.input.value).toBe(`C:${YEN_SIGN}`);
    const linux = make();
    installYenKeyRule(linux.doc, 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15');
    expect(linux.fire()).toBe(false);
    expect(linux.input.value).toBe('C:');
  });
});

describe('window identities and addresses', () => {
  it('tells the three pages apart', () => {
    const id = (pathname: string, search: string) => {
      const w = windowIdentity({ pathname, search });
      return [w.kind, w.label];
    };
    expect(id('/', '')).toEqual(['main', 'main']);
    expect(id('/index.html', '?compact=1&label=compact-nb1&notebookId=nb1')).toEqual(['compact', 'compact-nb1']);
    expect(id('/', '?compact=1&notebookId=nb2')).toEqual(['compact', 'compact-nb2']);
    expect(id('/note-window.html', '?noteId=n1&windowLabel=note-n1')).toEqual(['note', 'note-n1']);
  });

  it('carries a note title with "&", "=" and "%" intact, and the rest of the query', () => {
    for (const title of ['A & B = 100%', '%41 is not A', '日本語 ノート', '']) {
      const url = noteWindowUrl({ id: 'n1', notebookId: 'nb', title }, true);
      const q = new URLSearchParams(url.slice(url.indexOf('?')));
      expect(noteTitleFromQuery(q)).toBe(title);
      expect([q.get('noteId'), q.get('notebookId'), q.get('windowLabel'), q.get('encrypted')]).toEqual(['n1', 'nb', 'note-n1', '1']);
    }
    const plain = new URLSearchParams(noteWindowUrl({ id: 'n', notebookId: 'nb', title: 't' }, false).split('?')[1]);
    expect(plain.get('encrypted')).toBe('0');
  });

  it('marks a compact window encrypted only for a locked encrypted notebook', () => {
    const q = (encrypted: boolean, locked: boolean) =>
      new URLSearchParams(compactWindowUrl({ id: 'nb', name: 'Diary', theme: 'diary', encrypted, locked }).slice(2));
    expect(Object.fromEntries(q(true, true))).toEqual({
      compact: '1',
      label: 'compact-nb',
      notebookId: 'nb',
      notebookName: 'Diary',
      theme: 'diary',
      encrypted: '1',
    });
    expect(q(true, false).has('encrypted')).toBe(false);
    expect(q(false, true).has('encrypted')).toBe(false);
  });

  it('reads the remembered note window size, treating unreadable values as absent', () => {
    const at = (v: string | null) => readNoteWindowSize({ getItem: () => v });
    expect(at(null)).toEqual({ width: 780, height: 600 });
    expect(at('{bad')).toEqual({ width: 780, height: 600 });
    expect(at('{"width":901.6,"height":455.2,"showInfo":true}')).toEqual({ width: 902, height: 455 });
    expect(at('{"width":"wide","height":-3}')).toEqual({ width: 780, height: 600 });
  });

  it('removes every temporary unlock key and nothing else', () => {
    const m = new Map([
      ['_tmp_unlock_a', '1'],
      ['kq-theme', 'light'],
      ['_tmp_unlock_b', '2'],
      ['x_tmp_unlock_', '3'],
    ]);
    removeTempUnlockKeys({
      get length() {
        return m.size;
      },
      key: (i) => [...m.keys()][i] ?? null,
      removeItem: (k) => void m.delete(k),
    });
    expect([...m.keys()]).toEqual(['kq-theme', 'x_tmp_unlock_']);
  });
});
