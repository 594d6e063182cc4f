// The one pop-up menu of the windows: drawn at a point and kept inside the window, it takes the
// focus on its first item when it opens and gives it back when it closes; the arrow keys, Home
// and End move among its items; Escape, a press outside it or a chosen item closes it (the
// closing rules of `useDismiss`, so a menu opened over a dialog closes alone).

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useDismiss } from './useDismiss';

/** How far a menu keeps from the window's edges, in pixels. */
export const MENU_MARGIN = 4;

/** Moves the focus among a menu's enabled items with the arrow keys, Home and End; true when it moved. */
export function stepMenuFocus(menu: HTMLElement, key: string): boolean {
  const items = [...menu.querySelectorAll<HTMLElement>('button:not([disabled]), input')];
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next =
    key === 'ArrowDown'
      ? (at + 1) % items.length
      : key === 'ArrowUp'
        ? at <= 0
          ? items.length - 1
          : at - 1
        : key === 'Home'
          ? 0
          : key === 'End'
            ? items.length - 1
            : -1;
  if (next < 0) return false;
  items[next]!.focus();
  return true;
}

export interface MenuProps {
  /** The point the menu opens at; without it the menu's classes place it (under its button). */
  x?: number;
  y?: number;
  onClose(): void;
  children: ReactNode;
  testId?: string;
  /** The menu's classes (its look); `qm-context-menu` when not given. */
  className?: string;
  label?: string;
  /** Elements whose presses do not close the menu (the button that toggles it). */
  inside?: readonly React.RefObject<Element | null>[];
  /** The focus stays where it is (the editor's menu, whose commands act on the text's selection). */
  keepFocus?: boolean;
  /** Handed the menu's element, for the button that moves the focus into it. */
  boxRef?: React.RefObject<HTMLDivElement | null>;
}

/** Marks an item whose choice leaves the menu open (a tab of the menu, a choice among several). */
export const KEEP_OPEN = { 'data-keep-open': '' } as const;

export function Menu({
  x,
  y,
  onClose,
  children,
  testId,
  className = 'qm-context-menu',
  label,
  inside = [],
  keepFocus = false,
  boxRef,
}: MenuProps) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [pos, setPos] = useState(x === undefined || y === undefined ? null : { x, y });
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useDismiss([ref, ...inside], onClose);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || x === undefined || y === undefined) return;
    const r = el.getBoundingClientRect();
    setPos({
      x: Math.max(MENU_MARGIN, Math.min(x, window.innerWidth - r.width - MENU_MARGIN)),
      y: Math.max(MENU_MARGIN, Math.min(y, window.innerHeight - r.height - MENU_MARGIN)),
    });
  }, [x, y]);
  useEffect(() => {
    const el = ref.current;
    if (keepFocus) return;
    const before = document.activeElement as HTMLElement | null;
    el?.querySelector<HTMLElement>('input, button:not([disabled])')?.focus({ preventScroll: true });
    return () => {
      const now = document.activeElement;
      if (before?.isConnected && (now === null || now === document.body || el?.contains(now))) before.focus({ preventScroll: true });
    };
  }, [keepFocus]);
  return (
    <div
      ref={(el) => {
        ref.current = el;
        if (boxRef) boxRef.current = el;
      }}
      className={className}
      role="menu"
      aria-label={label}
      data-testid={testId}
      style={pos ? { position: 'fixed', left: pos.x, top: pos.y } : undefined}
      onKeyDown={(e) => {
        if ((e.target as Element).tagName === 'INPUT' && e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
        if (stepMenuFocus(e.currentTarget, e.key)) e.preventDefault();
      }}
      onClick={(e) => {
        e.stopPropagation();
        const item = (e.target as Element).closest('button:not([disabled])');
        // An item that opens a submenu, or one marked to, keeps the menu open.
        if (item && !item.hasAttribute('aria-haspopup') && !item.hasAttribute('data-keep-open')) closeRef.current();
      }}
    >
      {children}
    </div>
  );
}
