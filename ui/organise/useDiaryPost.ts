// The main window's diary post box: what is typed and staged, and the post with its checks (a
// notebook only viewed, one being reloaded after its unlock) and its failure notice.

import { useState } from 'react';
import { translate } from '../i18n/translator';
import type { AppStore } from '../state/store';
import { postDateScheduledAt } from './diaryModel';
import { postToDiary } from './diaryPost';
import { EMPTY_POST, type PostBoxValue } from './DiaryParts';
import { showDiaryFailure } from './diaryWindows';

export interface DiaryPostWiring {
  store: AppStore;
  notebookId: string;
  viewOnly: boolean;
  reloading: boolean;
  /** Called once a post is written. */
  posted(): void;
}

export function useDiaryPost(w: DiaryPostWiring) {
  const [post, setPost] = useState<PostBoxValue>(EMPTY_POST);
  const [busy, setBusy] = useState(false);

  async function doPost() {
    const v = post;
    const text = v.text.trim();
    if (busy || (text === '' && v.images.length === 0)) return;
    const lang = w.store.getState().appLanguage;
    if (w.viewOnly) return showDiaryFailure(translate(lang, 'error.notesDbReadOnlyFuture'));
    if (w.reloading) return;
    setBusy(true);
    try {
      await postToDiary(
        w.store,
        w.notebookId,
        { text, images: v.images, labelIds: v.labelIds, scheduledAt: v.date ? postDateScheduledAt(v.date) : null },
        { kind: 'main' },
      );
      setPost((cur) => ({
        text: cur.text === v.text ? '' : cur.text,
        images: cur.images.filter((i) => !v.images.includes(i)),
        labelIds: [],
        date: '',
      }));
      w.posted();
    } catch (err) {
      showDiaryFailure(translate(lang, (err as { key?: string }).key ?? 'compact.post_failed'));
    } finally {
      setBusy(false);
    }
  }

  return { post, setPost, busy, doPost };
}
