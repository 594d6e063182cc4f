// What the main window tells about work in the background: the dismissable banners of the
// selected notebook, the lines made of the virtual drive's notices (with the sealed file
// names opened only while their notebook is unlocked here), the remaining time of an upload
// and the text of the label that follows a drag.

import type { EncryptedBlob } from '../client/records';
import type { DragKind } from '../organise/dragStore';
import type { WinfspNotice } from '../storage/drive';
import type { UploadProgress } from '../storage/resourceUpload';
import { progressTimeText, type Translate } from '../i18n/translator';

// ---- Banner dismissal

export type BannerKind = 'excludedNotes' | 'rollbackDetections' | 'strayNotebooks';
type KeyValues = Pick<Storage, 'getItem' | 'setItem'> | null;

/** The local-storage key that holds a notebook's dismissed banner. */
export const dismissalKey = (kind: BannerKind, notebookId: string) => `${kind}Dismissed:${notebookId}`;

/** The stored form of a set of entry ids: sorted, joined by ",". */
export const dismissalValue = (ids: readonly string[]) => [...ids].sort().join(',');

/** Whether a banner of `ids` shows: there is an entry and this very set was not dismissed. */
export function bannerShown(storage: KeyValues, kind: BannerKind, notebookId: string, ids: readonly string[]): boolean {
  if (ids.length === 0) return false;
  let stored: string | null = null;
  try {
    stored = storage?.getItem(dismissalKey(kind, notebookId)) ?? null;
  } catch {
    // unreadable storage dismisses nothing
  }
  return stored !== dismissalValue(ids);
}

export function dismissBanner(storage: KeyValues, kind: BannerKind, notebookId: string, ids: readonly string[]): void {
  try {
    storage?.setItem(dismissalKey(kind, notebookId), dismissalValue(ids));
  } catch {
    // the banner then comes back with the next start
  }
}

// ---- Drive notices

export interface NoticeDetail {
  fileName: string;
  path: string | null;
}

export type NoticeLine =
  | { kind: 'plain'; notice: WinfspNotice }
  | { kind: 'detail'; notice: WinfspNotice; detail: NoticeDetail }
  | { kind: 'folded'; notices: WinfspNotice[]; rescued: number; temp: number };

export const NOTICE_LINES_SHOWN = 3;

/**
 * The lines of the sticky notices, newest first: plain notices as they are, sealed ones with
 * the details read for them, and every other sealed notice folded into one line ahead of the
 * rest. Only the first lines show; `more` counts those left for later.
 */
export function driveNoticeLines(
  notices: readonly WinfspNotice[],
  details: ReadonlyMap<number, NoticeDetail>,
  unlocked: (notebookId: string) => boolean,
  shown = NOTICE_LINES_SHOWN,
): { lines: NoticeLine[]; more: number } {
  const folded: WinfspNotice[] = [];
  const rest: NoticeLine[] = [];
  for (const notice of [...notices].sort((a, b) => b.seq - a.seq)) {
    if (!notice.sealed) {
      rest.push({ kind: 'plain', notice });
      continue;
    }
    const detail = notice.notebookId !== null && unlocked(notice.notebookId) ? details.get(notice.seq) : undefined;
    if (detail) rest.push({ kind: 'detail', notice, detail });
    else folded.push(notice);
  }
  const all: NoticeLine[] =
    folded.length > 0
      ? [
          {
            kind: 'folded',
            notices: folded,
            rescued: folded.filter((n) => n.key === 'resource.encrypt_failed_rescued').length,
            temp: folded.filter((n) => n.key === 'resource.encrypt_failed_temp_kept').length,
          },
          ...rest,
        ]
      : rest;
  return { lines: all.slice(0, shown), more: Math.max(0, all.length - shown) };
}

/** A line's text with the file name and path it names, if any. */
export function noticeLineText(t: Translate, line: NoticeLine): { text: string; fileName: string | null; path: string | null } {
  if (line.kind === 'folded') {
    const parts = [t('resource.winfsp_locked_notices', { count: line.notices.length })];
    if (line.rescued > 0) parts.push(t('resource.winfsp_locked_notices_rescued'));
    if (line.temp > 0) parts.push(t('resource.winfsp_locked_notices_temp', { count: line.temp }));
    return { text: parts.join(' '), fileName: null, path: null };
  }
  const { fileName, path } = line.kind === 'detail' ? line.detail : line.notice;
  return { text: t(line.notice.key, { fileName: fileName ?? '', path: path ?? '' }), fileName, path };
}

/** The notices a line stands for (closing the line dismisses them all). */
export const noticesOfLine = (line: NoticeLine): WinfspNotice[] => (line.kind === 'folded' ? line.notices : [line.notice]);

/** The sealed details' plain text read: a JSON object with a text `fileName` and maybe a text `path`. */
export function parseNoticeDetail(text: string): NoticeDetail | null {
  try {
    const v = JSON.parse(text) as unknown;
    if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
    const { fileName, path } = v as { fileName?: unknown; path?: unknown };
    if (typeof fileName !== 'string') return null;
    return { fileName, path: typeof path === 'string' ? path : null };
  } catch {
    return null;
  }
}

/**
 * The details of sealed notices read so far in this window, by notice number. Each notice of an
 * unlocked notebook is read once; a failed read is tried again only when the set of unlocked
 * notebooks changes; what was read is dropped once its notebook is no longer unlocked.
 */
export class NoticeDetailReader {
  private readonly read = new Map<number, { notebookId: string; detail: NoticeDetail }>();
  private readonly failed = new Set<number>();
  private readonly pending = new Set<number>();
  private unlocked = new Set<string>();
  private seen: string | null = null;

  constructor(
    private readonly decrypt: (sealed: EncryptedBlob, notebookId: string) => Promise<string>,
    private readonly changed: (details: ReadonlyMap<number, NoticeDetail>) => void,
  ) {}

  details(): ReadonlyMap<number, NoticeDetail> {
    return new Map([...this.read].map(([seq, r]) => [seq, r.detail]));
  }

  update(notices: readonly WinfspNotice[], unlockedIds: readonly string[]): void {
    this.unlocked = new Set(unlockedIds);
    const signature = [...this.unlocked].sort().join('\n');
    if (signature !== this.seen) {
      this.seen = signature;
      this.failed.clear();
    }
    const present = new Set(notices.map((n) => n.seq));
    let dropped = false;
    for (const [seq, r] of this.read) {
      if (!this.unlocked.has(r.notebookId) || !present.has(seq)) dropped = this.read.delete(seq) || dropped;
    }
    for (const n of notices) {
      const notebookId = n.notebookId;
      if (!n.sealed || notebookId === null || !this.unlocked.has(notebookId)) continue;
      if (this.read.has(n.seq) || this.failed.has(n.seq) || this.pending.has(n.seq)) continue;
      this.pending.add(n.seq);
      void this.decrypt(n.sealed, notebookId)
        .then(parseNoticeDetail, () => null)
        .then((detail) => {
          this.pending.delete(n.seq);
          if (!this.unlocked.has(notebookId)) return;
          if (detail) this.read.set(n.seq, { notebookId, detail });
          else this.failed.add(n.seq);
          this.changed(this.details());
        });
    }
    if (dropped) this.changed(this.details());
  }
}

// ---- Upload overlay

/** The upload's remaining time: only with a start time, at least 2 files done and some left. */
export function uploadTimeText(language: string, p: UploadProgress, now: number): string | null {
  if (!(p.startTime > 0) || p.current < 2 || p.current >= p.total) return null;
  return progressTimeText(language, { done: p.current, total: p.total, startedAt: p.startTime, now });
}

const TRAILING_DOTS = /[.．…]+$/;
/** A progress text without its trailing dots, for showing it with moving ones. */
export const withoutTrailingDots = (text: string) => text.replace(TRAILING_DOTS, '');

// ---- Drag label

/** The label's text for the drag shown, or null when nothing is dragged. */
export function dragLabelText(
  t: Translate,
  drag: { isDragging: boolean; dragKind: DragKind; draggingNoteIds: readonly string[] },
): string | null {
  if (!drag.isDragging) return null;
  switch (drag.dragKind) {
    case 'note':
      return drag.draggingNoteIds.length > 1 ? t('dragoverlay.notes_count', { n: drag.draggingNoteIds.length }) : t('dragoverlay.note');
    case 'note-reorder':
      return t('dragoverlay.note');
    case 'folio-reorder':
      return t('dragoverlay.folio');
    case 'nb-reorder':
      return t('dragoverlay.notebook');
    case 'resource':
      return t('dragoverlay.file');
    default:
      return null;
  }
}
