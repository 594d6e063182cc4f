// The one modal dialog of the windows. While it is open the rest of the page is inert (nothing
// behind it takes a click, the focus or a key), Tab and Shift+Tab go round its own controls, and
// the focus starts on its first field (or, without one, its first control). Escape and a press
// on the dimmed backdrop close it unless the caller says otherwise; on closing, the focus goes
// back to the control that had it when the dialog opened.

import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useDismiss } from './useDismiss';
import { focusFirstIn, stepFocus } from './focus';
import './modal.css';

export interface ModalProps {
  /** The dialog's accessible name, when no element of it names it (see `labelledBy`). */
  label?: string;
  /** The id of the heading that names the dialog. */
  labelledBy?: string;
  testId: string;
  /** Further `data-` attributes of the panel (a state that tests and styles read). */
  data?: Record<`data-${string}`, string>;
  /** Escape and a press on the backdrop; the caller decides whether the dialog may close now. */
  onClose(): void;
  /** False while a part of the dialog handles Escape and presses itself (an inline editor). */
  dismissable?: boolean;
  /** Keys pressed inside the dialog, before the window's shortcuts see them. */
  onKeyDown?(e: React.KeyboardEvent<HTMLDivElement>): void;
  /** A press on the backdrop leaves the dialog open (forms that hold typed secrets). */
  keepOnBackdrop?: boolean;
  /** The panel's classes in place of the plain form dialog's `qm-sidebar-dialog`. */
  panelClass?: string;
  /** Classes added to the panel's. */
  className?: string;
  /** False for a panel that draws its own whole-window frame (a viewer): no dialog border, no dialog buttons' look. */
  framed?: boolean;
  backdropClass?: string;
  /** Handed the dialog's panel, for a caller that measures or watches it. */
  boxRef?: React.RefObject<HTMLDivElement | null>;
  /** Where the focus starts, in place of the first field. */
  initialFocus?: RefObject<HTMLElement | null>;
  children: ReactNode;
}

/** A whole-window overlay of long work: dimmed behind, drawn by its own box, and neither Escape nor a press outside ends it. */
export const OVERLAY = {
  framed: false,
  dismissable: false,
  keepOnBackdrop: true,
  backdropClass: 'qm-overlay',
  onClose: () => undefined,
} as const;

// The open dialogs, innermost last: only the innermost keeps the focus.
const stack: HTMLElement[] = [];

/** Makes everything outside `box` inert, up to the body; returns the undoing. */
function inertOutside(box: HTMLElement): () => void {
  const made: HTMLElement[] = [];
  for (let node: HTMLElement | null = box; node && node !== document.body; node = node.parentElement) {
    const parent: HTMLElement | null = node.parentElement;
    if (!parent) break;
    for (const sibling of Array.from(parent.children) as Element[]) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert) continue;
      // Styles and scripts hold nothing to reach; leaving them alone keeps the page's head untouched.
      if (sibling instanceof HTMLScriptElement || sibling instanceof HTMLStyleElement || sibling instanceof HTMLLinkElement) continue;
      sibling.inert = true;
      made.push(sibling);
    }
  }
  return () => made.forEach((e) => (e.inert = false));
}

export function Modal(props: ModalProps) {
  const backdrop = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  // The control that had the focus when the dialog was opened, read before the dialog draws.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  const initial = useRef(props.initialFocus);
  initial.current = props.initialFocus;
  useDismiss(props.keepOnBackdrop ? [backdrop] : [box], props.onClose, props.dismissable ?? true);

  useEffect(() => {
    const el = box.current!;
    // An opener gone with this render (the item of a menu that closed as it opened the dialog)
    // leaves the focus to where the menu gave it back.
    const now = document.activeElement;
    const returnTo = opener?.isConnected ? opener : now instanceof HTMLElement && now !== document.body && !el.contains(now) ? now : null;
    stack.push(el);
    const undo = inertOutside(backdrop.current!);
    // A field the dialog's own content focused (an autoFocus, an effect) keeps the focus.
    if (!el.contains(document.activeElement)) {
      const wanted = initial.current?.current;
      if (wanted && !(wanted as HTMLButtonElement).disabled) wanted.focus();
      else focusFirstIn(el);
    }
    const top = () => stack[stack.length - 1] === el;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !top() || e.defaultPrevented) return;
      e.preventDefault();
      stepFocus(el, e.shiftKey ? -1 : 1);
    };
    // Whatever moves the focus out (a script, a click that inert did not stop) brings it back.
    const onFocusIn = (e: FocusEvent) => {
      if (!top() || !(e.target instanceof Node) || el.contains(e.target)) return;
      focusFirstIn(el);
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('focusin', onFocusIn);
      stack.splice(stack.indexOf(el), 1);
      undo();
      // Given back once the event that closed the dialog is over: a Return that closed it on
      // its key-down must not go on to press the opener (which would open the dialog again).
      setTimeout(() => {
        const active = document.activeElement;
        const lost = !active || active === document.body || !active.isConnected;
        if (lost && returnTo?.isConnected) returnTo.focus();
      }, 0);
    };
  }, [opener]);

  return (
    <div ref={backdrop} className={`qm-modal-backdrop${props.backdropClass ? ` ${props.backdropClass}` : ''}`}>
      <div
        ref={(el) => {
          box.current = el;
          if (props.boxRef) props.boxRef.current = el;
        }}
        className={`${props.framed === false ? '' : 'qm-modal '}${props.panelClass ?? 'qm-sidebar-dialog'}${props.className ? ` ${props.className}` : ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.labelledBy ? undefined : props.label}
        aria-labelledby={props.labelledBy}
        data-testid={props.testId}
        {...props.data}
        tabIndex={-1}
        onKeyDown={props.onKeyDown}
      >
        {props.children}
      </div>
    </div>
  );
}
