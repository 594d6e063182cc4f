// On Windows keyboards with a yen key, the key that shows "¥" sends a backslash. Fields
// that opt in with `data-yen-key` get the yen sign instead. Only a Windows user agent has
// such a layout in this sense, so elsewhere the rule is never installed.

export const YEN_SIGN = '\u00a5';

export interface YenKeyPress {
  code: string;
  key: string;
  keyCode: number;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  isComposing: boolean;
}

/** What the rule needs of a field. */
export interface YenKeyField {
  tagName: string;
  type?: string;
  readOnly?: boolean;
  disabled?: boolean;
  autocomplete?: string;
  hasAttribute(name: string): boolean;
}

export function isWindowsUserAgent(userAgent: string): boolean {
  return userAgent.toLowerCase().includes('windows nt');
}

export function yenKeyApplies(e: YenKeyPress, field: YenKeyField | null): boolean {
  if (e.code !== 'IntlYen' || e.key !== '\\') return false;
  if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey || e.isComposing || e.keyCode === 229) return false;
  if (!field || !field.hasAttribute('data-yen-key') || field.readOnly || field.disabled) return false;
  const tag = field.tagName.toUpperCase();
  const textInput = tag === 'INPUT' && (field.type === 'text' || field.type === 'search');
  if (!textInput && tag !== 'TEXTAREA') return false;
  const autocomplete = (field.autocomplete ?? '').toLowerCase();
  return !autocomplete.includes('password') && !autocomplete.includes('one-time-code');
}

type EditableField = YenKeyField & {
  selectionStart: number | null;
  selectionEnd: number | null;
  setRangeText(text: string, start: number, end: number, mode: 'end'): void;
  dispatchEvent(e: Event): boolean;
};

/** Installs the rule on `doc` when `userAgent` is a Windows one; returns the removal. */
export function installYenKeyRule(doc: Pick<Document, 'addEventListener' | 'removeEventListener'>, userAgent: string): () => void {
  if (!isWindowsUserAgent(userAgent)) return () => undefined;
  const onKeyDown = (ev: Event) => {
    const e = ev as KeyboardEvent;
    const field = e.target as EditableField | null;
    if (!yenKeyApplies(e, field && typeof field.hasAttribute === 'function' ? field : null) || !field) return;
    e.preventDefault();
    const start = field.selectionStart ?? 0;
    const end = field.selectionEnd ?? start;
    field.setRangeText(YEN_SIGN, start, end, 'end');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  doc.addEventListener('keydown', onKeyDown, true);
  return () => doc.removeEventListener('keydown', onKeyDown, true);
}
