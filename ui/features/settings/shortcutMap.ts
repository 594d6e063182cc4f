// The shortcut map as the settings show and change it: which key presses a capture takes,
// the written and the shown form of a combination, and the actions that share one.

import type { KeyPress } from '../../window/shortcuts';

export const APP_SHORTCUT_ACTIONS = ['save', 'search', 'replaceAll', 'newNote', 'gateLock', 'refreshNotes'] as const;
export const EDITOR_SHORTCUT_ACTIONS = [
  'bold',
  'italic',
  'underline',
  'strikethrough',
  'inlineCode',
  'highlight',
  'link',
  'heading1',
  'heading2',
  'heading3',
  'heading4',
  'heading5',
  'heading6',
  'bulletList',
  'orderedList',
  'taskList',
  'blockquote',
  'codeBlock',
  'accordion',
  'horizontalRule',
  'insertImage',
  'indent',
  'outdent',
] as const;
export type ShortcutAction = (typeof APP_SHORTCUT_ACTIONS)[number] | (typeof EDITOR_SHORTCUT_ACTIONS)[number];

const MODIFIER_KEYS = new Set(['control', 'shift', 'alt', 'meta', 'altgraph', 'os', 'hyper', 'super', 'capslock', 'numlock', 'fn']);
// What the webview and the editor keep for themselves: closing, undo and redo, select all,
// the clipboard and reloading.
const RESERVED_WITH_CTRL = new Set(['w', 'z', 'y', 'a', 'c', 'v', 'x', 'r']);

export type CaptureStep = { kind: 'cancel' } | { kind: 'wait' } | { kind: 'set'; combo: string };

/** The written form of a key press: "ctrl", "shift", "alt" as held, then the key, joined by "+". */
export function comboOf(e: KeyPress): string {
  const parts: string[] = [];
  if (e.ctrlKey || e.metaKey) parts.push('ctrl');
  if (e.shiftKey) parts.push('shift');
  if (e.altKey) parts.push('alt');
  parts.push(e.key.toLowerCase());
  return parts.join('+');
}

/**
 * What a key press does to a running capture. Escape cancels; a modifier alone, F12 and the
 * reserved Ctrl combinations leave it waiting, as does "+", which the written form cannot
 * carry as a key; any other press becomes the combination.
 */
export function captureStep(e: KeyPress): CaptureStep {
  const key = e.key.toLowerCase();
  if (key === 'escape') return { kind: 'cancel' };
  if (key === '' || key === 'unidentified' || key === '+' || MODIFIER_KEYS.has(key) || key === 'f12') return { kind: 'wait' };
  if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && RESERVED_WITH_CTRL.has(key)) return { kind: 'wait' };
  return { kind: 'set', combo: comboOf(e) };
}

/** The shown form ("Ctrl+Shift+U", "F5"); null for no combination. */
export function displayCombo(combo: string): string | null {
  if (!combo) return null;
  return combo
    .split('+')
    .map((p) => (p.length > 0 ? p[0]!.toUpperCase() + p.slice(1) : p))
    .join('+');
}

/** The actions whose combination another action of the map uses as well. */
export function conflictingActions(map: Readonly<Record<string, string>>): Set<string> {
  const byCombo = new Map<string, string[]>();
  for (const [action, combo] of Object.entries(map)) {
    if (!combo) continue;
    byCombo.set(combo, [...(byCombo.get(combo) ?? []), action]);
  }
  const out = new Set<string>();
  for (const actions of byCombo.values()) if (actions.length > 1) for (const a of actions) out.add(a);
  return out;
}
