// The selected trash entry and its detail: the note's full body with its inline images and
// attachments, read when the entry is chosen; a newer choice, or a change of the unlocked
// notebooks, throws an older read away and frees its image addresses.

import { useEffect, useRef, useState } from 'react';
import { sanitizeNoteHtml } from '../editor/sanitize';
import { pointPlainImagesAtTrash, readTrashAttachments, readTrashNoteFullHtml, resolveTrashNoteInlineImages } from './trashPreview';
import type { TrashItem } from './trashStorage';
import type { Detail } from './TrashDetail';
import type { TrashOwners } from './useTrashPreviews';

export function useTrashDetail(owners: TrashOwners, unlockGeneration: () => number) {
  const [selected, setSelected] = useState<string | null>(null);
  const [detail, setDetail] = useState<Detail>(null);
  const [tab, setTab] = useState<'note' | 'resource'>('note');
  const generation = useRef(0);
  const urls = useRef<string[]>([]);
  const freeUrls = () => {
    for (const url of urls.current) URL.revokeObjectURL(url);
    urls.current = [];
  };
  useEffect(() => () => urls.current.forEach((url) => URL.revokeObjectURL(url)), []);

  async function select(item: TrashItem) {
    setSelected(item.trashPath);
    setTab('note');
    freeUrls();
    if (item.isNotebook || owners.locked(item)) return setDetail(null);
    const gen = ++generation.current;
    const unlockGen = unlockGeneration();
    setDetail({ state: 'loading' });
    const owner = owners.ref(item);
    const body = (await readTrashNoteFullHtml(item, owner).catch(() => null)) ?? '';
    let html = body;
    let capped = false;
    let made: string[] = [];
    if (item.encrypted && owner)
      ({
        html,
        capped,
        urls: made,
      } = await resolveTrashNoteInlineImages(body, item, owner).catch(() => ({
        html: body,
        capped: false,
        urls: [],
      })));
    else if (!item.encrypted) html = pointPlainImagesAtTrash(body, item.trashPath);
    const attachments = await readTrashAttachments(item, owner).catch(() => ({ list: [], cut: false }));
    if (gen !== generation.current || unlockGen !== unlockGeneration()) return made.forEach((u) => URL.revokeObjectURL(u));
    urls.current = made;
    setDetail({ state: 'ready', html: sanitizeNoteHtml(html), capped, attachments: attachments.list, cut: attachments.cut, urls: made });
  }

  return {
    selected,
    detail,
    tab,
    setTab,
    select,
    /** Nothing selected; `drop` also throws away a read under way and frees the shown images. */
    clear(drop = false) {
      if (drop) {
        generation.current++;
        freeUrls();
      }
      setDetail(null);
      setSelected(null);
    },
  };
}
