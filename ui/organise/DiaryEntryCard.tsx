// An entry of a diary window as a card: its time, labels, text (edited in place), images and
// replies, and the row of its actions (a delete asks first, in the shared dialog); alone, as the
// detail view with its way back.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Bookmark, CalendarDays, Copy, Heart, Link, Maximize2, MessageCircle, Pencil, Pin, Repeat2, Send, Trash2, X } from 'lucide-react';
import { useDismiss } from '../controls/useDismiss';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { useTranslation } from '../state/useTranslation';
import { localDateKey, type DiaryEntry, type DiaryNote } from './diaryModel';
import { useEncryptedImage } from './diaryImages';
import { LabelPicker, labelColor, type DiaryLabel } from './DiaryParts';

export interface EntryActions {
  onComment?(text: string): void;
  onDeleteComment?(index: number): void;
  /** Saves an edit; a promise answering false keeps the edit box open with the text. */
  onEdit?(text: string): Promise<boolean> | void;
  onDelete?(): void;
  onPin?(): void;
  onLike?(): void;
  onBookmark?(): void;
  onRepost?(): void;
  onCopy?(): void;
  onCopyLink?(): void;
  onSchedule?(date: string | null): void;
  /** A new creation time ("YYYY-MM-DDTHH:MM", local). */
  onCreatedAt?(local: string): void;
  onToggleLabel?(id: string): void;
  onOpen?(): void;
  onImage?(url: string): void;
  extra?: ReactNode;
}

function EncryptedImage(props: { note: DiaryNote; reference: string; ext?: string | null; onOpen?(url: string): void }) {
  const url = useEncryptedImage(props.note, props.reference, props.ext);
  return url ? (
    <img src={url} alt="" data-testid="entry-image" onClick={() => props.onOpen?.(url)} />
  ) : (
    <span className="qm-diary-img-wait" aria-hidden />
  );
}

export interface EntryCardProps {
  entry: DiaryEntry;
  labels: readonly DiaryLabel[];
  reposted: boolean;
  actions: EntryActions;
  selected?: boolean;
  onSelectClick?(e: React.MouseEvent): void;
  detail?: boolean;
  /** The notebook's encrypted-file extension, for the images of an encrypted note. */
  encryptedExt?: string | null;
  /** The picture shown beside the post (compact windows). */
  avatar?: string | null;
}

export function EntryCard(props: EntryCardProps) {
  const t = useTranslation();
  const e = props.entry;
  const a = props.actions;
  const [reply, setReply] = useState('');
  const [editing, setEditing] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const saveEdit = (text: string) => {
    const done = a.onEdit?.(text);
    if (!done) return setEditing(null);
    setSaving(true);
    void done.then(
      (ok) => (setSaving(false), ok && setEditing(null)),
      () => setSaving(false),
    );
  };
  const [confirmDelete, setConfirmDelete] = useState(false);
  const byId = new Map(props.labels.map((l) => [l.id, l]));
  const icon = (name: string, label: string, run: (() => void) | undefined, child: ReactNode, pressed?: boolean) =>
    run && (
      <button type="button" data-testid={`entry-${name}`} aria-label={label} title={label} aria-pressed={pressed} onClick={run}>
        {child}
      </button>
    );
  return (
    <article
      className={`qm-diary-entry${props.selected ? ' qm-selected' : ''}`}
      data-testid="diary-entry"
      data-entry-id={e.id}
      data-date={e.date}
      aria-selected={props.selected}
      onClick={props.onSelectClick}
    >
      <header className="qm-diary-entry-head">
        {props.avatar && <img className="qm-diary-avatar" src={props.avatar} alt="" />}
        <span className="qm-diary-entry-time">
          {e.date} {e.time}
        </span>
        {e.diaryPinnedAt && <Pin size={12} aria-label={t('diary.pin_on')} />}
        {props.reposted && <span className="qm-hint">{t('diary.retweeted')}</span>}
        {/* A label not (yet) known to this window shows nothing rather than its id. */}
        {e.labelIds.flatMap((id) => {
          const l = byId.get(id);
          return l
            ? [
                <span key={id} className="qm-diary-chip" data-testid="entry-label" style={{ borderColor: labelColor(l) }}>
                  {l.name}
                </span>,
              ]
            : [];
        })}
      </header>
      {editing === null ? (
        <div className="qm-diary-entry-text" data-testid="entry-text" onDoubleClick={props.detail ? undefined : a.onOpen}>
          {e.text}
        </div>
      ) : (
        <div className="qm-diary-edit">
          <textarea
            data-testid="entry-edit-text"
            aria-label={t('diary.edit')}
            value={editing}
            onChange={(x) => setEditing(x.target.value)}
            rows={3}
          />
          <button type="button" data-testid="entry-edit-save" disabled={saving} onClick={() => saveEdit(editing)}>
            {t('common.save')}
          </button>
          <button type="button" onClick={() => setEditing(null)}>
            {t('common.cancel')}
          </button>
        </div>
      )}
      {e.images.length > 0 && (
        <div className="qm-diary-images">
          {e.images.map((img) =>
            img.url === '' && e.srcNote ? (
              <EncryptedImage key={img.id} note={e.srcNote} reference={img.src} ext={props.encryptedExt} onOpen={a.onImage} />
            ) : (
              <img key={img.id} src={img.url} alt="" data-testid="entry-image" onClick={() => a.onImage?.(img.url)} />
            ),
          )}
        </div>
      )}
      {e.comments.length > 0 && (
        <ul className="qm-diary-comments" data-testid="entry-comments">
          {e.comments.map((c, k) => (
            <li key={c.id} data-testid="entry-comment">
              <span className="qm-hint">{c.timeLabel}</span> <span>{c.text}</span>
              {a.onDeleteComment && (
                <button type="button" aria-label={t('compact.delete')} title={t('compact.delete')} onClick={() => a.onDeleteComment!(k)}>
                  <X size={12} aria-hidden />
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <footer className="qm-diary-actions" onClick={(x) => x.stopPropagation()}>
        {icon('like', t('diary.like'), a.onLike, <Heart size={14} aria-hidden fill={e.isLiked ? 'currentColor' : 'none'} />, e.isLiked)}
        {icon(
          'bookmark',
          t('diary.bookmark'),
          a.onBookmark,
          <Bookmark size={14} aria-hidden fill={e.isBookmarked ? 'currentColor' : 'none'} />,
          e.isBookmarked,
        )}
        {icon('pin', t(e.diaryPinnedAt ? 'diary.pin_off' : 'diary.pin_on'), a.onPin, <Pin size={14} aria-hidden />, !!e.diaryPinnedAt)}
        {icon(
          'repost',
          t(props.reposted ? 'diary.unrepost' : 'diary.repost'),
          a.onRepost,
          <Repeat2 size={14} aria-hidden />,
          props.reposted,
        )}
        {icon('open', t('diary.open_post'), props.detail ? undefined : a.onOpen, <Maximize2 size={14} aria-hidden />)}
        {icon('copy', t('compact.copy_text'), a.onCopy, <Copy size={14} aria-hidden />)}
        {icon('copy-link', t('diary.copy_link'), a.onCopyLink, <Link size={14} aria-hidden />)}
        {icon('edit', t('diary.edit'), a.onEdit && (() => setEditing(e.text)), <Pencil size={14} aria-hidden />)}
        {a.onToggleLabel && <LabelPicker testId="entry-labels" labels={props.labels} chosen={e.labelIds} onToggle={a.onToggleLabel} />}
        {a.onSchedule && (
          <ScheduleButton
            date={e.scheduledAt ? e.date : ''}
            createdAtMs={e.createdAtMs}
            onSchedule={a.onSchedule}
            onCreatedAt={a.onCreatedAt}
          />
        )}
        {a.extra}
        {a.onDelete && icon('delete', t('compact.delete'), () => setConfirmDelete(true), <Trash2 size={14} aria-hidden />)}
        {a.onDelete && confirmDelete && (
          <ConfirmDialog
            testId="entry-delete-confirm"
            confirmTestId="entry-delete-yes"
            confirmLabel={t('compact.delete')}
            danger
            onConfirm={() => (setConfirmDelete(false), a.onDelete!())}
            onCancel={() => setConfirmDelete(false)}
          >
            <p>{t('diary.post_delete_confirm')}</p>
          </ConfirmDialog>
        )}
      </footer>
      {a.onComment && (
        <form
          className="qm-diary-reply"
          onClick={(x) => x.stopPropagation()}
          onSubmit={(x) => {
            x.preventDefault();
            if (reply.trim() === '') return;
            a.onComment!(reply);
            setReply('');
          }}
        >
          <MessageCircle size={14} aria-hidden />
          <textarea
            data-testid="entry-reply"
            aria-label={t('diary.reply_ph')}
            placeholder={t('diary.reply_ph')}
            rows={1}
            value={reply}
            onChange={(x) => setReply(x.target.value)}
            onKeyDown={(x) => {
              if (x.key === 'Enter' && (x.ctrlKey || x.metaKey)) {
                x.preventDefault();
                (x.currentTarget.form as HTMLFormElement | null)?.requestSubmit();
              }
            }}
          />
          <button type="submit" data-testid="entry-reply-send" aria-label={t('diary.comment_send')} title={t('diary.comment_send')}>
            <Send size={14} aria-hidden />
          </button>
        </form>
      )}
    </article>
  );
}

/**
 * One entry shown alone with its replies and actions, and the way back. Escape goes back too,
 * unless an image is open over it (that Escape closes the image) or a field of the entry
 * holds typed text, which closing would throw away.
 */
export function EntryDetail(props: EntryCardProps & { imageOpen: boolean; onClose(): void }) {
  const t = useTranslation();
  const { imageOpen, onClose, ...card } = props;
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape' || imageOpen || e.defaultPrevented) return;
      const target = e.target as Partial<HTMLTextAreaElement> | null;
      if ((target?.tagName === 'TEXTAREA' || target?.tagName === 'INPUT') && (target.value ?? '').trim() !== '') return;
      onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [imageOpen, onClose]);
  return (
    <div className="qm-diary-detail" data-testid="diary-detail" data-entry-id={card.entry.id}>
      <button
        type="button"
        data-testid="diary-detail-close"
        aria-label={t('diary.back_to_diary')}
        title={t('diary.back_to_diary')}
        onClick={onClose}
      >
        <X size={14} aria-hidden /> {t('diary.back_to_diary')}
      </button>
      <EntryCard {...card} detail />
    </div>
  );
}

const localInputValue = (ms: number) => {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${localDateKey(ms)}T${p(d.getHours())}:${p(d.getMinutes())}`;
};

function ScheduleButton(props: {
  date: string;
  createdAtMs: number;
  onSchedule(date: string | null): void;
  onCreatedAt?(local: string): void;
}) {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  const pop = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useDismiss([pop, button], () => setOpen(false), open);
  return (
    <span className="qm-diary-popwrap">
      <button
        ref={button}
        type="button"
        data-testid="entry-schedule"
        aria-label={t('diary.schedule_title')}
        title={t('diary.schedule_title')}
        onClick={() => setOpen(!open)}
      >
        <CalendarDays size={14} aria-hidden />
      </button>
      {open && (
        <div ref={pop} className="qm-diary-pop">
          <input
            type="date"
            data-testid="entry-schedule-date"
            aria-label={t('diary.schedule_title')}
            defaultValue={props.date}
            onChange={(e) => e.target.value && (props.onSchedule(e.target.value), setOpen(false))}
          />
          <button type="button" data-testid="entry-schedule-remove" onClick={() => (props.onSchedule(null), setOpen(false))}>
            {t('diary.schedule_remove')}
          </button>
          {props.onCreatedAt && props.createdAtMs > 0 && (
            <input
              type="datetime-local"
              data-testid="entry-created-at"
              aria-label={t('diary.schedule_reset')}
              title={t('diary.schedule_title')}
              defaultValue={localInputValue(props.createdAtMs)}
              onBlur={(e) => e.target.value && e.target.value !== localInputValue(props.createdAtMs) && props.onCreatedAt!(e.target.value)}
            />
          )}
        </div>
      )}
    </span>
  );
}
