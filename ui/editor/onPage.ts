// Lists and menus of the editor that are fixed to a point of the page are drawn into the
// page's body rather than beside the editor.

import { createPortal } from 'react-dom';
import type { ReactNode } from 'react';

/**
 * A list or menu fixed to a point of the page, drawn in the page's body: the pane around the
 * editor is contained for speed, and a contained pane would place fixed children in itself.
 */
export function onPage(node: ReactNode, fixed = true): ReactNode {
  return fixed && typeof document !== 'undefined' ? createPortal(node, document.body) : node;
}
