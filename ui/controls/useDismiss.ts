// Closing a popover the way people expect: Escape, or a press anywhere outside it. Every menu
// and picker of the windows goes through this one hook.

import { useEffect, useRef, type RefObject } from 'react';

// The open popovers, the last opened last: Escape and a press outside are for the innermost one
// alone (a dialog opened from another dialog closes, the one behind it stays).
const openOnes: object[] = [];

/**
 * While `open` and innermost, calls `onClose` on Escape and on a pointer press outside every element in
 * `inside` (the popover itself, and the button that toggles it, so that its own click can
 * close it). The Escape that closes a popover goes no further, so it does not also clear a
 * selection, leave a field or close a popover behind it.
 */
export function useDismiss(inside: readonly RefObject<Element | null>[], onClose: () => void, open = true): void {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const insideRef = useRef(inside);
  insideRef.current = inside;
  useEffect(() => {
    if (!open) return;
    const me = {};
    const onDown = (e: PointerEvent | MouseEvent) => {
      const target = e.target as Node | null;
      // A press in a dialog opened over this one (a question drawn beside it) is that dialog's.
      if (openOnes[openOnes.length - 1] !== me) return;
      if (target && insideRef.current.some((r) => r.current?.contains(target))) return;
      closeRef.current();
    };
    openOnes.push(me);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || openOnes[openOnes.length - 1] !== me) return;
      e.stopPropagation();
      e.preventDefault();
      closeRef.current();
    };
    document.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      openOnes.splice(openOnes.indexOf(me), 1);
      document.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [open]);
}
