// The resource panel's deletions: a file goes to the trash at once (hidden from the list while
// it goes) or after its question, and the trash is emptied for good after its question.

import { useEffect, useState } from 'react';
import { pageDialogs } from '../controls/PageQuestions';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore } from '../state/store';
import type { NoteEntry } from '../state/noteEntry';
import { trashedItems, type PanelItem } from './resourcePanelView';
import type { EncryptedResourceEntry } from './resourceTypes';

export function useResourceRemoval(note: NoteEntry | null, resources: EncryptedResourceEntry[]) {
  const t = useTranslation();
  /** The keys of the items being deleted now. */
  const [deleting, setDeleting] = useState<Set<string>>(new Set());
  const noteKey = note ? `${note.notebookId}/${note.id}` : '';
  useEffect(() => setDeleting(new Set()), [noteKey]);
  const s = () => getWindowStore().getState();

  const remove = async (item: PanelItem) => {
    if (!note) return;
    setDeleting(new Set([...deleting, item.key]));
    await s().removeResource(note.id, item.ref);
    setDeleting((d) => new Set([...d].filter((k) => k !== item.key)));
  };
  const confirmRemove = async (item: PanelItem) => {
    const ok = await pageDialogs
      .ask(`${t('resource.delete_file_confirm', { name: item.name })}\n${t('resource.delete_file_warning')}`, {
        title: t('resource.delete_file_title'),
        okLabel: t('resource.delete_permanent'),
        cancelLabel: t('resource.cancel'),
      })
      .catch(() => false);
    if (ok) await remove(item);
  };
  const emptyTrash = async () => {
    if (!note) return;
    const all = trashedItems(resources, new Set());
    if (all.length === 0 || !(await pageDialogs.ask(t('resource.empty_trash_confirm', { n: all.length })).catch(() => false))) return;
    let deleted = 0;
    for (const item of all) {
      await s().permanentlyDeleteResource(note.id, item.ref);
      const left = (s().notes.find((n) => n.id === note.id)?.encryptedResources ?? []) as EncryptedResourceEntry[];
      if (!left.some((r) => r.id === item.ref)) deleted++;
    }
    s().setError(t('resource.empty_trash_result', { deleted, failed: all.length - deleted }));
  };

  return { deleting, remove, confirmRemove, emptyTrash };
}
