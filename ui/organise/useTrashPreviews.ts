// The trash rows' text previews and thumbnails: a row's are read once it comes within 200
// pixels of the viewport, kept by trash path, and those of encrypted entries dropped when
// the set of unlocked notebooks changes.

import { useEffect, useRef, useState } from 'react';
import { readTrashNotePreviewSource, readTrashNoteThumbnailSrc } from './trashPreview';
import type { TrashItem } from './trashStorage';
import type { TrashNotebook } from './trashMoveNote';

export const THUMBNAIL_CACHE_SIZE = 200;

/** Keeps the most recently stored `limit` entries. */
function remember<V>(cache: Map<string, V>, key: string, value: V, limit: number): void {
  cache.delete(key);
  cache.set(key, value);
  while (cache.size > limit) cache.delete(cache.keys().next().value!);
}

/** What the view knows of an entry's notebook, as of its newest render. */
export interface TrashOwners {
  /** The entry is encrypted and its notebook is gone or not unlocked. */
  locked(item: TrashItem): boolean;
  ref(item: TrashItem): TrashNotebook | null;
}

export function useTrashPreviews(owners: TrashOwners) {
  const [, setVersion] = useState(0);
  const previews = useRef(new Map<string, string>());
  const thumbs = useRef(new Map<string, string | null>());
  const generation = useRef(0);
  // The observer lives as long as the view; it reads with the newest render's owners, which know the keys unlocked since.
  const latest = useRef(owners);
  latest.current = owners;

  async function loadRowExtras(item: TrashItem) {
    if (item.isNotebook || latest.current.locked(item)) return;
    const gen = generation.current;
    const owner = latest.current.ref(item);
    const [preview, thumb] = await Promise.all([
      previews.current.has(item.trashPath) ? Promise.resolve(null) : readTrashNotePreviewSource(item, owner).catch(() => null),
      thumbs.current.has(item.trashPath) ? Promise.resolve(undefined) : readTrashNoteThumbnailSrc(item, owner).catch(() => null),
    ]);
    if (gen !== generation.current) return;
    if (preview !== null) previews.current.set(item.trashPath, preview);
    if (thumb !== undefined) remember(thumbs.current, item.trashPath, thumb, THUMBNAIL_CACHE_SIZE);
    setVersion((v) => v + 1);
  }

  const observer = useRef<IntersectionObserver | null>(null);
  const pending = useRef(new Map<Element, TrashItem>());
  useEffect(() => {
    observer.current = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!e.isIntersecting) continue;
          const item = pending.current.get(e.target);
          observer.current?.unobserve(e.target);
          pending.current.delete(e.target);
          if (item) void loadRowExtras(item);
        }
      },
      { rootMargin: '200px' },
    );
    return () => observer.current?.disconnect();
  }, []);

  return {
    preview: (item: TrashItem) => previews.current.get(item.trashPath),
    thumb: (item: TrashItem) => thumbs.current.get(item.trashPath),
    /** The ref of a row: watched until it comes near the viewport. */
    watchRow: (item: TrashItem) => (el: HTMLElement | null) => {
      if (!el || !observer.current || previews.current.has(item.trashPath)) return;
      pending.current.set(el, item);
      observer.current.observe(el);
    },
    /** Counts up whenever decrypted reads are dropped; a read begun before is thrown away. */
    generation: () => generation.current,
    /** Drops what was decrypted: reads under way are thrown away on arrival. */
    forgetEncrypted(items: readonly TrashItem[]) {
      generation.current++;
      for (const item of items) {
        if (!item.encrypted) continue;
        previews.current.delete(item.trashPath);
        thumbs.current.delete(item.trashPath);
      }
    },
  };
}
