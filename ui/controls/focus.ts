// Finding and moving the keyboard focus among the controls of a dialog or a menu.

const CONTROLS = 'a[href], button, input, select, textarea, summary, [tabindex], [contenteditable="true"]';
// A field: where a person types or chooses a value (a chosen radio button drawn as a button too).
const FIELDS =
  'input:not([type=button]):not([type=submit]):not([type=reset]), select, textarea, [contenteditable="true"], [role=radio][aria-checked="true"]';

/** The controls of `root` that Tab reaches, in the page's order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter((el) => {
    if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled || el.closest('[inert]')) return false;
    const input = el as HTMLInputElement;
    if (input.type === 'hidden') return false;
    // Tab stops once in a group of radio buttons, on the chosen one.
    if (
      input.type === 'radio' &&
      input.name &&
      !input.checked &&
      root.querySelector(`input[type=radio][name="${CSS.escape(input.name)}"]:checked`)
    )
      return false;
    return el.getClientRects().length > 0;
  });
}

/**
 * Focuses the first field of `root` (a text box, a list), or without one its first control that
 * is not in its heading (the close button), or its first control, or `root` itself.
 */
export function focusFirstIn(root: HTMLElement): void {
  const all = tabbables(root);
  const target = all.find((el) => el.matches(FIELDS)) ?? all.find((el) => !el.closest('header, .qm-modal-head')) ?? all[0] ?? root;
  target.focus({ preventScroll: true });
}

/** Moves the focus one control forward (1) or back (-1) inside `root`, round from the end to the start. */
export function stepFocus(root: HTMLElement, dir: 1 | -1): void {
  const all = tabbables(root);
  if (all.length === 0) return root.focus();
  const at = all.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? (dir > 0 ? 0 : all.length - 1) : (at + dir + all.length) % all.length;
  all[next]!.focus();
}
