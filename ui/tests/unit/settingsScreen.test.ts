import { beforeAll, describe, expect, it } from 'vitest';
import {
  captureStep,
  comboOf,
  conflictingActions,
  displayCombo,
  APP_SHORTCUT_ACTIONS,
  EDITOR_SHORTCUT_ACTIONS,
} from '../../features/settings/shortcutMap';
import { pinFormError } from '../../features/settings/SettingsSecurityTab';
import {
  baseNameOf,
  noteCollisions,
  progressThrottle,
  repairDisplayedReferences,
  restoreFailBreakdown,
} from '../../features/settings/storageTools';
import { manualClock } from '../manualClock';
import { SETTINGS_TABS } from '../../features/settings/SettingsScreen';
import { DEFAULT_SHORTCUTS, getShortcuts } from '../../client/vaultPrefs';
import { matchesBinding, type KeyPress } from '../../window/shortcuts';
import { getTranslator, loadLanguage, type Translate } from '../../i18n/translator';
import type { EncryptedResourceEntry } from '../../storage/resourceTypes';

const press = (key: string, mods: Partial<Omit<KeyPress, 'key'>> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe('the settings tabs', () => {
  it('come in the order display, data, security, shortcuts, developer', () => {
    expect(SETTINGS_TABS.map((t) => t.id)).toEqual(['display', 'data', 'security', 'shortcuts', 'dev']);
    expect(SETTINGS_TABS.map((t) => t.label)).toEqual([
      'settings.tab_display',
      'settings.tab_data',
      'settings.tab_security',
      'settings.shortcuts',
      'settings.tab_dev',
    ]);
  });
});

describe('shortcut capture', () => {
  it.each([
    ['Escape cancels', press('Escape'), { kind: 'cancel' }],
    ['Escape with Ctrl cancels too', press('Escape', { ctrlKey: true }), { kind: 'cancel' }],
    ['Control alone waits', press('Control', { ctrlKey: true }), { kind: 'wait' }],
    ['Shift alone waits', press('Shift', { shiftKey: true }), { kind: 'wait' }],
    ['Alt alone waits', press('Alt', { altKey: true }), { kind: 'wait' }],
    ['Meta alone waits', press('Meta', { metaKey: true }), { kind: 'wait' }],
    ['F12 waits', press('F12'), { kind: 'wait' }],
    ['Ctrl+F12 waits', press('F12', { ctrlKey: true }), { kind: 'wait' }],
    ['Ctrl+C is refused', press('c', { ctrlKey: true }), { kind: 'wait' }],
    ['Meta+V is refused', press('v', { metaKey: true }), { kind: 'wait' }],
    ['Ctrl+W is refused', press('w', { ctrlKey: true }), { kind: 'wait' }],
    ['Ctrl+Z is refused', press('z', { ctrlKey: true }), { kind: 'wait' }],
    ['Ctrl+Y is refused', press('y', { ctrlKey: true }), { kind: 'wait' }],
    ['Ctrl+A is refused', press('a', { ctrlKey: true }), { kind: 'wait' }],
    ['Ctrl+X is refused', press('x', { ctrlKey: true }), { kind: 'wait' }],
    ['Ctrl+R is refused', press('r', { ctrlKey: true }), { kind: 'wait' }],
    ['Ctrl+Shift+C is taken', press('C', { ctrlKey: true, shiftKey: true }), { kind: 'set', combo: 'ctrl+shift+c' }],
    ['Ctrl+Alt+V is taken', press('v', { ctrlKey: true, altKey: true }), { kind: 'set', combo: 'ctrl+alt+v' }],
    ['Meta+B is taken as ctrl', press('b', { metaKey: true }), { kind: 'set', combo: 'ctrl+b' }],
    ['C alone is taken', press('c'), { kind: 'set', combo: 'c' }],
    ['F5 is taken', press('F5'), { kind: 'set', combo: 'f5' }],
    ['Shift+Tab is taken', press('Tab', { shiftKey: true }), { kind: 'set', combo: 'shift+tab' }],
    [
      'all three modifiers keep their order',
      press('K', { altKey: true, shiftKey: true, ctrlKey: true }),
      { kind: 'set', combo: 'ctrl+shift+alt+k' },
    ],
    ['"+" waits, as the written form cannot hold it', press('+', { ctrlKey: true }), { kind: 'wait' }],
  ])('%s', (_name, e, step) => {
    expect(captureStep(e)).toEqual(step);
  });

  it('writes a combination the frame keys then match', () => {
    const e = press('U', { ctrlKey: true, shiftKey: true });
    expect(matchesBinding(e, comboOf(e))).toBe(true);
    expect(matchesBinding(press('u', { ctrlKey: true }), comboOf(e))).toBe(false);
  });
});

describe('shortcut forms and conflicts', () => {
  it.each([
    ['ctrl+shift+c', 'Ctrl+Shift+C'],
    ['ctrl+shift+u', 'Ctrl+Shift+U'],
    ['f5', 'F5'],
    ['tab', 'Tab'],
    ['shift+tab', 'Shift+Tab'],
    ['ctrl+alt+arrowleft', 'Ctrl+Alt+Arrowleft'],
  ])('%s shows as %s', (text, shown) => {
    expect(displayCombo(text)).toBe(shown);
  });

  it('shows no combination as none', () => {
    expect(displayCombo('')).toBeNull();
  });

  it('marks every action sharing a combination, and only those', () => {
    const map = { ...DEFAULT_SHORTCUTS, link: 'ctrl+b', save: 'f5', italic: '' };
    expect([...conflictingActions(map)].sort()).toEqual(['bold', 'link', 'refreshNotes', 'save']);
    expect(conflictingActions(DEFAULT_SHORTCUTS).size).toBe(0);
  });

  it('does not count empty combinations as shared', () => {
    expect(conflictingActions({ a: '', b: '', c: 'ctrl+k' }).size).toBe(0);
  });

  it('gives an action the stored map lacks its default', () => {
    const map = getShortcuts({ shortcutKeys: { bold: 'ctrl+shift+b', heading1: 'ctrl+1' } } as never);
    expect(map.bold).toBe('ctrl+shift+b');
    expect(map.heading1).toBe('ctrl+1');
    expect(map.italic).toBe('ctrl+i');
    expect(map.save).toBe('ctrl+s');
  });

  it('lists every action of the default map in one of the two groups', () => {
    expect([...APP_SHORTCUT_ACTIONS, ...EDITOR_SHORTCUT_ACTIONS].sort()).toEqual(Object.keys(DEFAULT_SHORTCUTS).sort());
  });
});

describe('the PIN form', () => {
  it.each([
    ['1234', '1234', 4, null],
    ['123456', '123456', 6, null],
    ['123', '123', 4, 'settings.sec_pin_err_length'],
    ['12345', '12345', 4, 'settings.sec_pin_err_length'],
    ['1234', '1234', 5, 'settings.sec_pin_err_length'],
    ['12a4', '12a4', 4, 'settings.sec_pin_err_length'],
    ['1234', '1235', 4, 'settings.sec_pin_err_mismatch'],
    ['', '', 4, 'settings.sec_pin_err_length'],
  ] as const)('"%s" / "%s" with %i digits', (pin, repeat, digits, error) => {
    expect(pinFormError(pin, repeat, digits)).toBe(error);
  });
});

describe('storage tool results', () => {
  let t: Translate;
  beforeAll(async () => {
    await loadLanguage('en');
    t = getTranslator('en');
  });

  it('breaks restore failures down by reason, in the order they first failed, unknown ones as "other"', () => {
    const failures = ['upsert-failed', 'path-mismatch', 'upsert-failed', 'noteinfo-unreadable', 'mystery', 'strange'].map((reason) => ({
      reason,
    }));
    expect(restoreFailBreakdown(t, failures as never)).toBe(
      'could not be saved to the database: 2, path mismatch: 1, note information unreadable: 1, other: 2',
    );
    expect(restoreFailBreakdown(t, [])).toBe('');
  });

  const res = (id: string, name: string, folder?: string): EncryptedResourceEntry => ({
    id,
    name,
    mimeType: 'image/png',
    size: 1,
    createdAt: '',
    updatedAt: '',
    ...(folder !== undefined ? { folder } : {}),
  });
  const row = { id: 'note0001', title: 'Trip', shard_num: 1, thumbnail_resource_id: null as string | null };

  it('reports exact repeats per folder, keeping the first, and counts case variants and the empty folder apart', () => {
    const report = noteCollisions(row, [
      res('r1', 'a.png'),
      res('r2', 'a.png'),
      res('r3', 'A.png'),
      res('r4', 'b.png', '/images'),
      res('r5', 'b.png', '/images'),
      res('r6', 'b.png'),
      res('r7', 'c.png', '/.trash'),
      res('r8', 'c.png', '/.trash'),
      res('r9', 'd.png', ''),
      res('r10', 'd.png', ''),
    ]);
    expect(report.strictCollisions.map((c) => [c.resourceId, c.keepResourceId, c.folder])).toEqual([
      ['r2', 'r1', '/'],
      ['r5', 'r4', '/images'],
    ]);
    // a.png twice and A.png: two extra in the top folder; one extra b.png in /images
    expect(report.collisionCount).toBe(3);
    expect(report.caseVariantGroups).toHaveLength(1);
    expect(report.caseVariantGroups[0]!.names.sort()).toEqual(['A.png', 'a.png']);
    expect(report.skippedGroups).toEqual([{ noteId: 'note0001', noteTitle: 'Trip', name: 'd.png', count: 2 }]);
    expect(report.affectedNoteCount).toBe(1);
  });

  it('lets the cover keep its name, found by the base name of the thumbnail reference', () => {
    const report = noteCollisions({ ...row, thumbnail_resource_id: 'shard_0001/r2.dat' }, [
      res('r1', 'a.png'),
      res('r2', 'a.png'),
      res('r3', 'a.png'),
    ]);
    expect(report.strictCollisions.map((c) => [c.resourceId, c.keepResourceId])).toEqual([
      ['r1', 'r2'],
      ['r3', 'r2'],
    ]);
    expect(baseNameOf('r2')).toBe('r2');
    expect(baseNameOf(null)).toBeNull();
  });

  it('turns displayed resource addresses back into stored references and counts the ones no resource matches', () => {
    const list = [res('abc', 'cat.png', '/images'), res('top', 'dog.png'), res('gone', 'x.png', '/.trash')];
    const body =
      '<p><img src="vault://localhost/resource?res=abc.dat&amp;k=nb1&amp;n=shard_0001%2Fnote0001"></p>' +
      '<p><img src="/vault/resource?res=top.dat&amp;k=nb1"></p>' +
      '<p><img src="/vault/resource?res=gone.dat&amp;k=nb1"></p>' +
      '<p><img src="resources/images/kept.png"></p>';
    const out = repairDisplayedReferences(body, list, '.dat');
    expect(out.body).toBe(
      '<p><img src="resources/images/cat.png"></p><p><img src="resources/dog.png"></p><p><img src="/vault/resource?res=gone.dat&amp;k=nb1"></p><p><img src="resources/images/kept.png"></p>',
    );
    expect(out.unmatched).toBe(1);
  });
});

describe('progress texts', () => {
  it('shows at most one text per 150 ms, the latest one held back, and the last one at the end', async () => {
    const clock = manualClock(0);
    const shown: string[] = [];
    const p = progressThrottle((s) => shown.push(s), 150, clock);
    p.update('1');
    p.update('2');
    p.update('3');
    expect(shown).toEqual(['1']);
    await clock.advance(150);
    expect(shown).toEqual(['1', '3']);
    await clock.advance(100);
    p.update('4');
    p.update('5');
    p.finish();
    expect(shown).toEqual(['1', '3', '5']);
    await clock.advance(500);
    expect(shown).toEqual(['1', '3', '5']);
  });
});
