// The label that follows the pointer while notes, folios, notebooks or files are dragged.

import { useStore } from 'zustand';
import { getDragStore } from '../organise/dragStore';
import { useTranslation } from '../state/useTranslation';
import { dragLabelText } from './notices';
import './notices.css';

/** Where the label sits from the pointer: to the right of it and above it. */
export const DRAG_LABEL_OFFSET = { x: 12, y: -14 };

export function DragLabel() {
  const t = useTranslation();
  const drag = useStore(getDragStore());
  const text = dragLabelText(t, drag);
  if (text === null) return null;
  return (
    <div
      className="qm-drag-label"
      data-testid="drag-label"
      aria-hidden
      style={{ left: drag.pointerX + DRAG_LABEL_OFFSET.x, top: drag.pointerY + DRAG_LABEL_OFFSET.y }}
    >
      {text}
    </div>
  );
}
