// What a post's buttons do in the compact post window: comments, edits and deletion through the
// entry operations, pins, likes, bookmarks and dates through the store, and the jump to the
// note's resources in the main window.

import type { Dispatch, SetStateAction } from 'react';
import { FolderOpen } from 'lucide-react';
import type { AppStore } from '../../state/store';
import { sendWindowEvent } from '../../window/windowEvents';
import type { CoalescedRequest } from '../../organise/compactRefresh';
import type { EntryOps } from '../../organise/diaryEntryOps';
import type { CalendarHandle, EntryDetailHandle } from '../../organise/diaryHooks';
import { entryDateScheduledAt, toggledRepost, type DiaryEntry } from '../../organise/diaryModel';
import type { EntryActions } from '../../organise/DiaryEntryCard';
import { showDiaryFailure } from '../../organise/diaryWindows';

export interface CompactEntryContext {
  store: AppStore;
  notebookId: string;
  ops: EntryOps;
  detail: EntryDetailHandle;
  calendar: CalendarHandle;
  calendarRefresh: CoalescedRequest;
  setReposts: Dispatch<SetStateAction<Map<string, number>>>;
  setOverlay(url: string): void;
  t(key: 'diary.delete_failed_folder' | 'compact.open_resources'): string;
}

export function compactEntryActions(e: DiaryEntry, c: CompactEntryContext): EntryActions {
  const { ops, detail, t } = c;
  const ref = { noteId: e.noteId, notebookId: c.notebookId };
  const s = c.store.getState();
  return {
    onComment: (text) => void ops.comment(e, text),
    onDeleteComment: (k) => void ops.deleteComment(e, k),
    onEdit: (text) => ops.edit(e, text).then((r) => (c.calendarRefresh.request(), r?.status === 'saved')),
    onDelete: () =>
      void ops.remove(e).then((r) => {
        if (r === 'folder') showDiaryFailure(t('diary.delete_failed_folder'));
        else if (detail.entry?.id === e.id) detail.close();
        c.calendarRefresh.request();
      }),
    onOpen: () => detail.open(e),
    onPin: () => void s.toggleDiaryPin(ref),
    onLike: () => void s.toggleNoteLike(e.noteId, c.notebookId),
    onBookmark: () => void s.toggleNoteBookmark(e.noteId, c.notebookId),
    onRepost: () => c.setReposts((m) => toggledRepost(m, e.id, Date.now())),
    onCopy: () => void navigator.clipboard.writeText(e.text).catch(() => undefined),
    onSchedule: (date) => {
      const iso = date === null ? null : entryDateScheduledAt(date, e.createdAtMs);
      void s.setNoteDiaryScheduledAt(ref, iso).then((ok) => ok && c.calendar.patchRow(e.noteId, { scheduledAt: iso }));
    },
    onToggleLabel: (id) => void (e.labelIds.includes(id) ? ops.removeLabel(e, id) : ops.addLabel(e, id)),
    onImage: c.setOverlay,
    extra: (
      <button
        type="button"
        data-testid="entry-open-resources"
        aria-label={t('compact.open_resources')}
        title={t('compact.open_resources')}
        onClick={() => void sendWindowEvent('navigate-to-note-resource', ref).catch(() => undefined)}
      >
        <FolderOpen size={14} aria-hidden />
      </button>
    ),
  };
}
