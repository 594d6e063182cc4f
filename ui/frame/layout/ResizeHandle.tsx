// A 4 px handle on a pane's edge: dragging sets the pane's width within its limits, a
// double-click resets it.

import { useRef } from 'react';
import { HANDLE_PX, PANE_LIMITS, clampPane, type PaneKey } from './paneWidths';

// While a drag runs the page selects no text and shows the resize cursor everywhere.
function dragStyle(on: boolean): void {
  document.body.style.userSelect = on ? 'none' : '';
  document.body.style.cursor = on ? 'col-resize' : '';
}

/** `onReset` takes the double-click when the reset differs from a drag (default: `onWidth`). */
export function ResizeHandle(props: {
  pane: PaneKey;
  width: number;
  edge: 'right' | 'left';
  onWidth(width: number): void;
  onReset?(width: number): void;
}) {
  const drag = useRef<{ x: number; width: number; last: number } | null>(null);
  const end = () => {
    drag.current = null;
    dragStyle(false);
  };
  return (
    <div
      className="qm-resize-handle"
      data-testid={`resize-${props.pane}`}
      role="separator"
      aria-orientation="vertical"
      style={{ width: HANDLE_PX, flex: `0 0 ${HANDLE_PX}px` }}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = { x: e.clientX, width: props.width, last: props.width };
        dragStyle(true);
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        // A handle on the left edge grows its pane when dragged to the left.
        const dx = props.edge === 'right' ? e.clientX - d.x : d.x - e.clientX;
        const width = clampPane(props.pane, d.width + dx);
        if (width === d.last) return;
        d.last = width;
        props.onWidth(width);
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onDoubleClick={() => (props.onReset ?? props.onWidth)(PANE_LIMITS[props.pane].reset)}
    />
  );
}
