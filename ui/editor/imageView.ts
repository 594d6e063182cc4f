// Editor-side drawing of images: each sits in a `kq-image-wrapper`, a 3:2 placeholder until
// its size is known. A vault image that fails to load is tried again after longer and
// longer waits, and when another window changes the notebook's database. The stored HTML
// never sees any of this.

import type { NodeViewRenderer } from '@tiptap/core';
import type { SessionClock } from '../client/sessions';
import { parseVaultResourceUrl } from '../client/vaultUrl';

export const VAULT_RETRY_WAITS_MS = [2_000, 5_000, 10_000, 30_000, 60_000];
export const MAX_CHANGE_RETRIES = 3;
/** How far a pressed pointer moves before the image is taken up to be moved. */
export const IMAGE_MOVE_THRESHOLD_PX = 5;

export interface ImageViewHooks {
  clock: Pick<SessionClock, 'setTimeout' | 'clearTimeout'>;
  isUnlocked(notebookId: string): boolean;
  /** Calls back when another process changed a notebook's database; returns the release. */
  onNotebookChanged(listener: (notebookId: string) => void): () => void;
  /** Prepares the image for a drag out of the window. */
  prepareDrag?(src: string): Promise<{ mime: string; name: string; url: string }>;
  /** Selects the image node at a document position as a whole. */
  selectImage?(pos: number): void;
}

const sizes = new Map<string, { width: number; height: number }>();

export function imageNodeView(hooks: ImageViewHooks): NodeViewRenderer {
  return ({ node, getPos }) => {
    const wrapper = document.createElement('span');
    wrapper.className = 'kq-image-wrapper';
    const img = document.createElement('img');
    wrapper.append(img);
    let src = String(node.attrs.src ?? '');
    let timer: unknown = null;
    let step = 0;
    let changeRetries = 0;
    let loaded = false;

    const placeholder = () => {
      const known = sizes.get(src);
      wrapper.classList.toggle('is-pending', !known && !loaded);
      if (known) img.style.aspectRatio = `${known.width} / ${known.height}`;
      else img.style.aspectRatio = loaded ? '' : '3 / 2';
    };
    const vault = () => parseVaultResourceUrl(src);
    const stop = () => {
      if (timer !== null) hooks.clock.clearTimeout(timer);
      timer = null;
    };
    const reload = () => {
      // A changed query makes the browser ask again; the node's address stays the same.
      img.src = `${src}${src.includes('?') ? '&' : '?'}_retry=${step}-${changeRetries}`;
    };
    const scheduleRetry = () => {
      const v = vault();
      if (!v || loaded || step >= VAULT_RETRY_WAITS_MS.length) return;
      stop();
      timer = hooks.clock.setTimeout(() => {
        timer = null;
        step++;
        if (hooks.isUnlocked(v.k)) reload();
        else scheduleRetry();
      }, VAULT_RETRY_WAITS_MS[step]);
    };
    const release = hooks.onNotebookChanged((notebookId) => {
      const v = vault();
      if (!v || loaded || v.k !== notebookId || changeRetries >= MAX_CHANGE_RETRIES || !hooks.isUnlocked(v.k)) return;
      changeRetries++;
      reload();
    });
    img.addEventListener('load', () => {
      loaded = true;
      stop();
      if (img.naturalWidth > 0) sizes.set(src, { width: img.naturalWidth, height: img.naturalHeight });
      placeholder();
    });
    img.addEventListener('error', scheduleRetry);

    // Dragging out: the bytes are prepared when the pointer rests on or presses the image; a
    // drag that starts before that finished is cancelled (the next one carries the file).
    let prepared: { src: string; drag: { mime: string; name: string; url: string } } | null = null;
    let preparing = false;
    const prepare = () => {
      if (!hooks.prepareDrag || preparing || prepared?.src === src) return;
      preparing = true;
      const forSrc = src;
      hooks
        .prepareDrag(forSrc)
        .then((drag) => {
          if (forSrc === src) prepared = { src: forSrc, drag };
        })
        .catch(() => undefined)
        .finally(() => (preparing = false));
    };
    img.addEventListener('mouseenter', prepare);
    img.addEventListener('mousedown', prepare);

    // Pressed and moved far enough, the image is selected whole: the editor's own drag then
    // moves it within the note (and the drag carries the file out of the window).
    let press: { x: number; y: number } | null = null;
    const movedFar = (e: MouseEvent) => press !== null && Math.hypot(e.clientX - press.x, e.clientY - press.y) >= IMAGE_MOVE_THRESHOLD_PX;
    const takeUp = () => {
      const pos = typeof getPos === 'function' ? getPos() : undefined;
      if (typeof pos === 'number') hooks.selectImage?.(pos);
    };
    const onMove = (e: MouseEvent) => {
      if (!movedFar(e)) return;
      endPress();
      takeUp();
    };
    const endPress = () => {
      press = null;
      window.removeEventListener('mousemove', onMove, true);
      window.removeEventListener('mouseup', endPress, true);
    };
    img.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      endPress();
      press = { x: e.clientX, y: e.clientY };
      window.addEventListener('mousemove', onMove, true);
      window.addEventListener('mouseup', endPress, true);
    });
    // On the wrapper: the drag starts at the picture, or at the wrapper while it is a placeholder.
    wrapper.addEventListener('dragstart', (e) => {
      // The browser starts a drag only past its own threshold (at least 5 px): the image is
      // taken up then at the latest. The event carries the press point, not the pointer's.
      if (press) takeUp();
      endPress();
      if (!hooks.prepareDrag || !e.dataTransfer) return;
      if (prepared?.src !== src) {
        e.preventDefault();
        prepare();
        return;
      }
      const { mime, name, url } = prepared.drag;
      e.dataTransfer.setData('DownloadURL', `${mime}:${name}:${url}`);
      e.dataTransfer.setData('text/uri-list', url);
    });

    const apply = (attrs: Record<string, unknown>) => {
      for (const name of ['alt', 'title', 'width', 'height']) {
        const v = attrs[name];
        if (v == null) img.removeAttribute(name);
        else img.setAttribute(name, String(v));
      }
      if (String(attrs.src ?? '') !== src || !img.getAttribute('src')) {
        src = String(attrs.src ?? '');
        loaded = false;
        step = 0;
        changeRetries = 0;
        stop();
        img.src = src;
      }
      placeholder();
    };
    apply(node.attrs);

    return {
      dom: wrapper,
      update: (next) => {
        if (next.type !== node.type) return false;
        apply(next.attrs);
        return true;
      },
      destroy: () => {
        stop();
        release();
        endPress();
      },
    };
  };
}
