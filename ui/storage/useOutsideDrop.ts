// Files dragged from outside over the resource panel: the highlight that shows where they would
// go, and the host's drop event that brings them in. The page's own drop only ends the highlight.

import { useEffect, useRef, useState, type DragEvent as ReactDragEvent, type RefObject } from 'react';
import { dropInside, useShellEvent, type FileDrop } from '../window/useShellEvent';
import { isRepeatedDrop } from './resourcePanelView';

// Whether a drag that started in this page is under way (an editor image dragged out, say).
let dragFromPage = false;
if (typeof window !== 'undefined') {
  window.addEventListener('dragstart', () => (dragFromPage = true), true);
  for (const end of ['dragend', 'drop', 'pointerdown']) window.addEventListener(end, () => (dragFromPage = false), true);
}

// Whether a drag over the page carries files from outside (not text, not a panel item). The
// desktop window's web view names such files only as a uri-list (its "Files" come with the
// drop), and a uri-list from a drag of the page's own is not files from outside.
const carriesFiles = (e: ReactDragEvent) => {
  const types = Array.from(e.dataTransfer?.types ?? []);
  return types.includes('Files') || (!dragFromPage && types.includes('text/uri-list'));
};

export interface OutsideDrop {
  hover: boolean;
  /** The drag handlers of the panel's outer element. */
  handlers: {
    onDragEnter(e: ReactDragEvent): void;
    onDragOver(e: ReactDragEvent): void;
    onDragLeave(e: ReactDragEvent): void;
    onDrop(e: ReactDragEvent): void;
  };
}

/**
 * `inside` is an element of the panel; `onFiles` takes the dropped paths, null while the panel
 * shows no note. A new `resetKey` (another note) ends the highlight.
 */
export function useOutsideDrop(
  inside: RefObject<HTMLElement | null>,
  resetKey: string,
  onFiles: ((paths: string[]) => void) | null,
): OutsideDrop {
  const [hover, setHover] = useState(false);
  // Enter and leave come for every child the drag crosses: the highlight ends with the last leave.
  const depth = useRef(0);
  const lastDrop = useRef<{ key: string; at: number } | null>(null);

  useEffect(() => {
    depth.current = 0;
    setHover(false);
  }, [resetKey]);

  useShellEvent('window:file-drop', (payload) => {
    const drop = payload as FileDrop;
    depth.current = 0;
    setHover(false);
    // The host gives the drop's place in the page's own pixels, as the editor takes it too.
    if (!onFiles || !dropInside(inside.current?.closest('.qm-res-panel'), drop)) return;
    const now = Date.now();
    if (isRepeatedDrop(lastDrop.current, drop.paths, now)) return;
    lastDrop.current = { key: drop.paths.join('\n'), at: now };
    onFiles(drop.paths);
  });

  const handlers = {
    onDragEnter: (e: ReactDragEvent) => {
      if (!carriesFiles(e)) return;
      depth.current++;
      setHover(true);
    },
    onDragOver: (e: ReactDragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
    },
    onDragLeave: (e: ReactDragEvent) => {
      if (!carriesFiles(e)) return;
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setHover(false);
    },
    onDrop: (e: ReactDragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      depth.current = 0;
      setHover(false);
    },
  };
  return { hover, handlers };
}
