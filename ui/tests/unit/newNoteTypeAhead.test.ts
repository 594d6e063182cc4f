// Typing after "+" while the note is being made: each press's typing becomes its own note's
// title, however the presses and the slow creations interleave, and the last note's title
// field takes over the focus with the typing in it.

import { describe, expect, it } from 'vitest';
import { createNewNoteTypeAhead } from '../../frame/layout/newNoteTypeAhead';

function harness(options: { afterEarlierKeys?: (pressedAt: number, then: () => void) => void } = {}) {
  const field = {
    value: '',
    focused: false,
    focus() {
      this.focused = true;
    },
    blur() {
      this.focused = false;
    },
  };
  const titles = new Map<string, string>();
  const bodies = new Map<string, string>();
  const creations: ((ok: boolean) => void)[] = [];
  let made = 0;
  let saves = 0;
  let drawn = true;
  let focusedTitle: string | null = null;
  const ahead = createNewNoteTypeAhead({
    field: () => field,
    create: (title) =>
      new Promise((resolve) => {
        const id = `n${++made}`;
        if (title) titles.set(id, title);
        creations.push((ok) => resolve(ok ? { id, notebookId: 'nb' } : null));
      }),
    save: async () => void saves++,
    show: async () => undefined,
    setTitle: (n, title) => void titles.set(n.id, title),
    focusTitle: (n) => {
      if (!drawn) return false;
      focusedTitle = n.id;
      field.focused = false;
      return true;
    },
    nextFrame: () => new Promise((r) => setTimeout(r, 0)),
    focusBody: (n, text) => {
      focusedTitle = null;
      field.focused = false;
      bodies.set(n.id, text);
    },
    ...options,
  });
  // A key while the held field has the focus; once the title has it, it goes there.
  const type = (text: string) => {
    for (const ch of text) {
      if (field.focused) field.value += ch;
      else if (focusedTitle) titles.set(focusedTitle, (titles.get(focusedTitle) ?? '') + ch);
    }
  };
  const settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  };
  return {
    ahead,
    field,
    titles,
    type,
    settle,
    finish: async (ok = true) => {
      while (creations.length === 0) await new Promise((r) => setTimeout(r, 0));
      creations.shift()!(ok);
      await settle();
    },
    setDrawn: (v: boolean) => void (drawn = v),
    made: () => made,
    focusedTitle: () => focusedTitle,
    saves: () => saves,
    bodies,
  };
}

describe('typing after "+"', () => {
  it('gives each of three quick presses its own full title, the last one keeping the focus', async () => {
    const h = harness();
    void h.ahead.press();
    h.type('Alpha');
    void h.ahead.press();
    h.type('Beta');
    await h.finish();
    void h.ahead.press();
    h.type('Gam');
    await h.finish();
    h.type('ma');
    await h.finish();
    h.type(' ray');
    expect(Object.fromEntries(h.titles)).toEqual({ n1: 'Alpha', n2: 'Beta', n3: 'Gamma ray' });
    expect(h.focusedTitle()).toBe('n3');
    expect(h.ahead.holding()).toBe(false);
    // The two notes whose typing ended with the next press were saved before it was made.
    expect(h.saves()).toBe(2);
  });

  it('keeps holding the typing until the title field is drawn, then hands it over whole', async () => {
    const h = harness();
    h.setDrawn(false);
    void h.ahead.press();
    // What the exit waits for: the made note with its title, not merely the press.
    let settled = false;
    void h.ahead.settled().then(() => (settled = true));
    h.type('Slow');
    await h.finish();
    h.type(' start');
    expect([h.ahead.holding(), settled]).toEqual([true, false]);
    h.setDrawn(true);
    await h.settle();
    expect([settled, h.titles.get('n1')]).toEqual([true, 'Slow start']);
    h.type('!');
    expect(h.titles.get('n1')).toBe('Slow start!');
  });

  it('moves on to the body with what follows an Enter typed before the title field was there', async () => {
    const h = harness();
    h.setDrawn(false);
    void h.ahead.press();
    h.type('Title\nfirst words');
    await h.finish();
    h.setDrawn(true);
    await h.settle();
    expect([h.titles.get('n1'), h.bodies.get('n1'), h.ahead.holding()]).toEqual(['Title', 'first words', false]);
  });

  it('lets go of the typing when the note cannot be made', async () => {
    const h = harness();
    void h.ahead.press();
    h.type('lost');
    await h.finish(false);
    expect([h.ahead.holding(), h.field.focused, h.field.value]).toEqual([false, false, '']);
  });
  it('a click waits for the keys typed before it: they stay with the shown note, the later ones make the title', async () => {
    let earlier: { at: number; then: () => void } | null = null;
    const h = harness({ afterEarlierKeys: (at, then) => void (earlier = { at, then }) });
    const shownNote: string[] = [];
    void h.ahead.press(1_000);
    // Keys pressed before the click, still arriving: the field does not take them, no note is made.
    for (const ch of 'end') {
      if (!h.field.focused) shownNote.push(ch);
    }
    await h.settle();
    expect([h.field.focused, h.made(), earlier!.at]).toEqual([false, 0, 1_000]);
    // The first key pressed after the click: the field takes it and the note is made.
    earlier!.then();
    h.type('Title');
    await h.finish();
    expect(shownNote.join('')).toBe('end');
    expect(h.titles.get('n1')).toBe('Title');
    expect(h.focusedTitle()).toBe('n1');
  });
});
