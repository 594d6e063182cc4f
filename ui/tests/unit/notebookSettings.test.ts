// What the notebook settings dialog sends: only the fields changed since it was filled, names
// trimmed, a blank mask name never, and the mask fields only for an open encrypted notebook.

import { describe, expect, it } from 'vitest';
import { settingsChanges, settingsFieldsOf, type NotebookSettingsFields } from '../../organise/NotebookSettingsDialog';
import type { Notebook } from '../../vault/registry';

const opened: NotebookSettingsFields = {
  name: 'Work',
  emoji: '📓',
  lineSpacing: null,
  theme: 'default',
  maskName: 'Cover',
  maskEmoji: '📓',
};

describe('the changes the settings dialog sends', () => {
  it.each<[string, Partial<NotebookSettingsFields>, boolean, object]>([
    ['nothing touched', {}, true, {}],
    ['name trimmed', { name: '  Home  ' }, false, { name: 'Home' }],
    ['name edited back to its value', { name: 'Work ' }, false, {}],
    [
      'emoji, spacing and theme',
      { emoji: '⭐', lineSpacing: 'relaxed', theme: 'diary' },
      false,
      { emoji: '⭐', lineSpacing: 'relaxed', theme: 'diary' },
    ],
    ['spacing back to auto', { lineSpacing: null }, false, {}],
    [
      'mask name and emoji of an open encrypted notebook',
      { maskName: ' Recipes ', maskEmoji: '🍳' },
      true,
      { maskName: 'Recipes', maskEmoji: '🍳' },
    ],
    ['a blank mask name is not sent', { maskName: '   ' }, true, {}],
    ['mask fields without the mask section', { maskName: 'Recipes', maskEmoji: '🍳' }, false, {}],
  ])('%s', (_, edits, withMask, expected) => {
    expect(settingsChanges(opened, { ...opened, ...edits }, withMask)).toEqual(expected);
  });

  it('sends auto as null when a stored spacing is cleared', () => {
    const from = { ...opened, lineSpacing: 'tight' };
    expect(settingsChanges(from, { ...from, lineSpacing: null }, false)).toEqual({ lineSpacing: null });
  });

  it('fills the fields from the notebook, with the mask defaults', () => {
    const nb: Notebook = {
      id: 'NB',
      name: 'Secret',
      emoji: '🔐',
      theme: 'diary',
      coverColor: '#4a9eff',
      isLocked: true,
      noteCount: 0,
      path: '/v/NB',
    };
    expect(settingsFieldsOf(nb)).toEqual({ name: 'Secret', emoji: '🔐', lineSpacing: null, theme: 'diary', maskName: '', maskEmoji: '📓' });
    expect(settingsFieldsOf({ ...nb, lineSpacing: 'compact', maskName: 'Cover', maskEmoji: '📚' })).toMatchObject({
      lineSpacing: 'compact',
      maskName: 'Cover',
      maskEmoji: '📚',
    });
  });
});
