// The posts of a compact window: the write of one (or the retry of a failed one) after its
// checks, and the items it leaves in sight: in the post mode of a locked notebook each post
// while it is encrypted and once it is, otherwise only those that failed.

import { useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { localClock } from '../client/dates';
import { sessionTimers } from '../client/sessions';
import { translate } from '../i18n/translator';
import type { AppStore } from '../state/store';
import { sendWindowEvent } from '../window/windowEvents';
import type { Notebook } from '../vault/registry';
import type { useCalendarModel } from './diaryHooks';
import { postDateScheduledAt } from './diaryModel';
import { DATE_AFTER_POST_FAILED, DiaryPostError, postToDiary, type PostSource, type StagedImage } from './diaryPost';
import { EMPTY_POST, type PostBoxValue } from './DiaryParts';
import { showDiaryFailure } from './diaryWindows';
import { isEncryptedNotebook } from '../storage/paging';

export const ENCRYPTED_AFTER_MS = 800;

export type PostItemStatus = 'encrypting' | 'encrypted' | 'failed';

export interface PostItem {
  id: string;
  text: string;
  time: string;
  status: PostItemStatus;
  images: StagedImage[];
  labelIds: string[];
  scheduledAt: string | null;
  /** The post box date the item was made with, for a retry. */
  date: string;
  /** Why a failed item failed: the message's key, and the error behind it if any. */
  reason?: string;
}

export interface CompactPosting {
  store: AppStore;
  notebookId: string;
  theme: 'diary' | 'default';
  nb: Notebook | null;
  postMode: boolean;
  calendar: ReturnType<typeof useCalendarModel>;
  setPost: Dispatch<SetStateAction<PostBoxValue>>;
}

export function useCompactPosting(w: CompactPosting) {
  const { store } = w;
  const [busy, setBusy] = useState(false);
  const [items, setItems] = useState<PostItem[]>([]);
  const posting = useRef<Promise<unknown> | null>(null);
  const busyNow = useRef(busy);
  busyNow.current = busy;

  function failed(item: PostItem, key: string, cause?: unknown) {
    const reason = failureReason(key, cause);
    console.warn('[compact] post failed:', reason);
    setItems((list) => [...list.filter((x) => x.id !== item.id), { ...item, status: 'failed', reason }]);
    showDiaryFailure(translate(store.getState().appLanguage, key));
  }

  async function submit(v: PostBoxValue, retryOf?: PostItem): Promise<void> {
    const text = v.text.trim();
    if (text === '' && v.images.length === 0) return;
    if (busyNow.current && !w.postMode) return;
    const at = Date.now();
    const item: PostItem = retryOf ?? {
      id: `posted-${at}`,
      text,
      time: localClock(at),
      status: 'encrypting',
      images: v.images,
      labelIds: v.labelIds,
      scheduledAt: v.date ? postDateScheduledAt(v.date) : null,
      date: v.date,
    };
    const s = store.getState();
    // The checks, in order.
    if (s.selectedNotebookId !== w.notebookId) return failed(item, 'compact.post_notebook_mismatch');
    if (!w.nb) return failed(item, 'compact.post_failed');
    if (isEncryptedNotebook(w.nb) && !s.isNotebookUnlocked(w.nb.id) && !w.postMode) return failed(item, 'compact.post_needs_unlock');
    s.flushPendingNoteUpdates();
    const source: PostSource = w.postMode
      ? { kind: 'postMode', windowNotebookId: w.notebookId }
      : { kind: 'compact', windowNotebookId: w.notebookId };
    setItems((list) =>
      w.postMode ? [...list.filter((x) => x.id !== item.id), { ...item, status: 'encrypting' }] : list.filter((x) => x.id !== item.id),
    );
    if (!retryOf) w.setPost((cur) => ({ ...EMPTY_POST, text: cur.text === v.text ? '' : cur.text }));
    setBusy(true);
    const run = postToDiary(
      store,
      w.nb.id,
      { text: item.text, images: item.images, labelIds: w.postMode ? [] : item.labelIds, scheduledAt: item.scheduledAt, theme: w.theme },
      source,
    );
    posting.current = run;
    try {
      const made = await run;
      // The main window reads the post in on this notice; without it, it shows the post only
      // after its next refresh of the notebook, so the person is told.
      await sendWindowEvent('compact-note-created', { notebookId: w.nb.id, noteId: made.noteId }).catch((err: unknown) => {
        console.warn('[compact] the main window was not told of the post:', err);
        showDiaryFailure(translate(store.getState().appLanguage, 'compact.post_not_told'));
      });
      if (made.dateFailed && w.postMode) store.getState().setError(DATE_AFTER_POST_FAILED);
      if (w.postMode) {
        sessionTimers.setTimeout(() => {
          setItems((list) => list.map((x) => (x.id === item.id ? { ...x, status: 'encrypted', images: [] } : x)));
          for (const img of item.images) if (img.previewUrl) URL.revokeObjectURL(img.previewUrl);
        }, ENCRYPTED_AFTER_MS);
      } else {
        w.calendar.addRow({
          id: made.noteId,
          createdAtMs: at,
          scheduledAt: item.scheduledAt,
          preview: item.text,
          memberFolioIds: item.labelIds,
          labelIds: [],
          diaryPinnedAt: null,
          thumbnailSrc: made.thumbnail?.src ?? null,
          thumbnailResourceId: made.thumbnail?.resourceId ?? null,
        });
      }
    } catch (err) {
      failed(item, (err as { key?: string }).key ?? 'compact.post_failed', err instanceof DiaryPostError ? (err.cause ?? null) : err);
    } finally {
      if (posting.current === run) posting.current = null;
      setBusy(false);
    }
  }

  const dismiss = (item: PostItem) => setItems((l) => l.filter((x) => x.id !== item.id));
  return { busy, items, posting, submit, dismiss };
}

/** A failed post's reason as the window's log and its item tell it: the key, then the error behind it. */
export function failureReason(key: string, cause: unknown): string {
  if (cause === undefined || cause === null) return key;
  const text = cause instanceof Error ? `${cause.name}: ${cause.message}` : String(cause);
  return `${key} (${text})`;
}
