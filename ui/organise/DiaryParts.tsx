// The pieces both diary windows are made of: the post box, the label picker, the month
// calendar and the full-screen image (an entry's card is DiaryEntryCard's).

import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from 'react';
import { CalendarDays, ImagePlus, Send, Tag, X } from 'lucide-react';
import { dialogs, fs } from '../client/shell';
import { getMimeType } from '../client/helpers';
import { useDismiss } from '../controls/useDismiss';
import { Menu } from '../controls/Menu';
import { dropInside, useShellEvent, type FileDrop } from '../window/useShellEvent';
import { useTranslation } from '../state/useTranslation';
import {
  CALENDAR_NO_LABEL_COLOR,
  DIARY_IMAGE_TYPES,
  LABEL_FALLBACK_COLOR,
  MAX_STAGED_IMAGES,
  dateKeyOf,
  isAcceptedDiaryImage,
  localDateKey,
  monthCells,
  type StagedImagePrefix,
} from './diaryModel';
import { canPostBox, stageImage, withStaged, type StagedImage } from './diaryPost';
import './diary.css';

export interface DiaryLabel {
  id: string;
  name: string;
  color?: string;
}

export const labelColor = (l: DiaryLabel | undefined) => l?.color || LABEL_FALLBACK_COLOR;

function blobUrl(bytes: Uint8Array, mime: string): string {
  try {
    return URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime }));
  } catch {
    return '';
  }
}

/** Images picked in the file dialog, staged under `prefix`; at most `room` of them. */
export async function pickDiaryImages(prefix: StagedImagePrefix, room: number, title: string): Promise<StagedImage[]> {
  if (room <= 0) return [];
  const picked = await dialogs
    .open({ multiple: true, title, filters: [{ name: title, extensions: [...DIARY_IMAGE_TYPES] }] })
    .catch(() => null);
  return stagePaths(prefix, picked === null ? [] : Array.isArray(picked) ? picked : [picked], room);
}

/** The images among files named by their paths (picked, or dropped from the desktop), staged. */
async function stagePaths(prefix: StagedImagePrefix, paths: readonly string[], room: number): Promise<StagedImage[]> {
  const out: StagedImage[] = [];
  for (const path of paths.filter((p) => isAcceptedDiaryImage(p)).slice(0, room)) {
    const bytes = await fs.readFile(path);
    const mime = getMimeType(path);
    out.push(stageImage(prefix, path.split('/').pop() ?? '', bytes, mime, blobUrl(bytes, mime)));
  }
  return out;
}

async function stageFiles(prefix: StagedImagePrefix, files: readonly File[], room: number): Promise<StagedImage[]> {
  const out: StagedImage[] = [];
  for (const f of files.filter((x) => isAcceptedDiaryImage(x.name, x.type)).slice(0, Math.max(0, room))) {
    const bytes = new Uint8Array(await f.arrayBuffer());
    out.push(stageImage(prefix, f.name, bytes, f.type || 'image/png', blobUrl(bytes, f.type || 'image/png')));
  }
  return out;
}

export interface PostBoxValue {
  text: string;
  images: StagedImage[];
  labelIds: string[];
  /** "YYYY-MM-DD", or "" for now. */
  date: string;
}

export const EMPTY_POST: PostBoxValue = { text: '', images: [], labelIds: [], date: '' };

export function PostBox(props: {
  value: PostBoxValue;
  /** Takes the new value, or how to make it from the value current when it runs. */
  onChange(v: PostBoxValue | ((current: PostBoxValue) => PostBoxValue)): void;
  onPost(): void;
  busy: boolean;
  labels: readonly DiaryLabel[];
  /** Labels and dates can't be chosen in write-only mode. */
  allowLabels: boolean;
  hint?: string | null;
  onTyping?(): void;
  prefixes: { pick: StagedImagePrefix; paste: StagedImagePrefix };
}) {
  const t = useTranslation();
  const v = props.value;
  const canPost = !props.busy && canPostBox(v.text, v.images);
  // Staging reads files, so the box may have changed by the time it ends (a post sent and
  // emptied, more typed): the images join the value of that moment, not the one of the drop.
  const add = (more: StagedImage[]) => more.length > 0 && props.onChange((cur) => ({ ...cur, images: withStaged(cur.images, more) }));
  const room = MAX_STAGED_IMAGES - v.images.length;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      if (canPost) props.onPost();
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    const files = Array.from(e.clipboardData.files);
    if (files.length === 0) return;
    e.preventDefault();
    void stageFiles(props.prefixes.paste, files, room).then(add);
  };
  const onDrop = (e: DragEvent) => {
    const files = Array.from(e.dataTransfer.files);
    if (files.length === 0) return;
    e.preventDefault();
    void stageFiles(props.prefixes.pick, files, room).then(add);
  };
  // In the desktop window files dropped from other programs come as the window's drop.
  const box = useRef<HTMLDivElement>(null);
  useShellEvent('window:file-drop', (payload) => {
    const drop = payload as FileDrop;
    if (dropInside(box.current, drop)) void stagePaths(props.prefixes.pick, drop.paths, room).then(add);
  });
  return (
    <div ref={box} className="qm-diary-postbox" data-testid="diary-postbox" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      <textarea
        data-testid="diary-post-text"
        aria-label={t('diary.post_ph')}
        placeholder={t('diary.post_ph')}
        value={v.text}
        rows={3}
        onChange={(e) => {
          props.onTyping?.();
          props.onChange({ ...v, text: e.target.value });
        }}
        onKeyDown={onKey}
        onPaste={onPaste}
      />
      {v.images.length > 0 && (
        <div className="qm-diary-staged" data-testid="diary-staged">
          {v.images.map((img) => (
            <span key={img.id} className="qm-diary-staged-item" data-name={img.name}>
              {img.previewUrl && <img src={img.previewUrl} alt="" />}
              <button
                type="button"
                aria-label={t('diary.remove_image')}
                title={t('diary.remove_image')}
                onClick={() => props.onChange({ ...v, images: v.images.filter((x) => x.id !== img.id) })}
              >
                <X size={12} aria-hidden />
              </button>
            </span>
          ))}
        </div>
      )}
      {props.hint && <p className="qm-hint">{props.hint}</p>}
      <div className="qm-diary-postbar">
        <button
          type="button"
          data-testid="diary-add-image"
          aria-label={t('compact.image_filter_name')}
          title={t('compact.image_filter_name')}
          disabled={room <= 0}
          onClick={() => void pickDiaryImages(props.prefixes.pick, room, t('compact.image_filter_name')).then(add)}
        >
          <ImagePlus size={16} aria-hidden />
        </button>
        {props.allowLabels && (
          <>
            <label className="qm-diary-date" title={t('diary.schedule_title')}>
              <CalendarDays size={16} aria-hidden />
              <input
                type="date"
                data-testid="diary-post-date"
                aria-label={t('diary.schedule_title')}
                value={v.date}
                onChange={(e) => props.onChange({ ...v, date: e.target.value })}
              />
            </label>
            <LabelPicker
              labels={props.labels}
              chosen={v.labelIds}
              onToggle={(id) =>
                props.onChange({ ...v, labelIds: v.labelIds.includes(id) ? v.labelIds.filter((x) => x !== id) : [...v.labelIds, id] })
              }
            />
          </>
        )}
        <span className="qm-grow" />
        <button type="button" className="qm-primary" data-testid="diary-post" disabled={!canPost} onClick={props.onPost}>
          <Send size={14} aria-hidden /> {props.busy ? t('diary.posting') : t('diary.post')}
        </button>
      </div>
    </div>
  );
}

/** A button opening the list of labels to toggle. */
export function LabelPicker(props: {
  labels: readonly DiaryLabel[];
  chosen: readonly string[];
  onToggle(id: string): void;
  testId?: string;
}) {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <span className="qm-diary-popwrap">
      <button
        ref={button}
        type="button"
        data-testid={props.testId ?? 'diary-label-picker'}
        aria-label={t('diary.add_label')}
        title={t('diary.add_label')}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <Tag size={16} aria-hidden />
        {props.chosen.length > 0 && <span className="qm-badge">{props.chosen.length}</span>}
      </button>
      {open && (
        <Menu className="qm-diary-pop" inside={[button]} onClose={() => setOpen(false)}>
          {props.labels.length === 0 && <p className="qm-hint">{t('diary.no_labels')}</p>}
          {props.labels.map((l) => (
            <label key={l.id} className="qm-diary-pop-item">
              <input type="checkbox" checked={props.chosen.includes(l.id)} onChange={() => props.onToggle(l.id)} />
              <span className="qm-dot" style={{ background: labelColor(l) }} />
              {l.name}
            </label>
          ))}
        </Menu>
      )}
    </span>
  );
}

export interface CalendarDayItem {
  text: string;
  color: string;
}

/** A month grid: each day with its first items and "+N" for the rest. */
export function MonthCalendar(props: {
  year: number;
  month: number;
  items: ReadonlyMap<string, CalendarDayItem[]>;
  perDay: number;
  selected: string | null;
  onSelect(dateKey: string): void;
  onMonth(delta: number): void;
}) {
  const t = useTranslation();
  const names = t('diary.weekdays').split(',');
  const today = localDateKey(Date.now());
  return (
    <div className="qm-diary-calendar" data-testid="diary-calendar">
      <div className="qm-diary-cal-head">
        <button type="button" aria-label={t('app.back')} title={t('app.back')} data-testid="cal-prev" onClick={() => props.onMonth(-1)}>
          ‹
        </button>
        <span data-testid="cal-month">
          {props.year}/{String(props.month + 1).padStart(2, '0')}
        </span>
        <button
          type="button"
          aria-label={t('app.forward')}
          title={t('app.forward')}
          data-testid="cal-next"
          onClick={() => props.onMonth(1)}
        >
          ›
        </button>
      </div>
      <div className="qm-diary-cal-grid" role="grid">
        {names.map((n) => (
          <span key={n} className="qm-diary-cal-wd">
            {n}
          </span>
        ))}
        {monthCells(props.year, props.month).map((d, i) => {
          if (d === null) return <span key={`b${i}`} />;
          const key = dateKeyOf(props.year, props.month, d);
          const items = props.items.get(key) ?? [];
          return (
            <button
              type="button"
              key={key}
              data-testid="cal-day"
              data-date={key}
              data-count={items.length}
              aria-pressed={props.selected === key}
              className={`qm-diary-cal-day${key === today ? ' qm-today' : ''}`}
              onClick={() => props.onSelect(key)}
            >
              <span>{d}</span>
              {items.slice(0, props.perDay).map((it, k) => (
                <span key={k} className="qm-diary-cal-item" style={{ borderLeftColor: it.color }}>
                  {it.text}
                </span>
              ))}
              {items.length > props.perDay && <span className="qm-hint">+{items.length - props.perDay}</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}

/** The calendar's items per day from the model rows: first line of text, first label's colour. */
export function calendarItems(
  rows: readonly { date: string; text: string; labelIds: readonly string[] }[],
  labels: readonly DiaryLabel[],
  shortText: (s: string) => string,
): Map<string, CalendarDayItem[]> {
  const byId = new Map(labels.map((l) => [l.id, l]));
  const out = new Map<string, CalendarDayItem[]>();
  for (const r of rows) {
    if (!r.date) continue;
    const first = r.labelIds[0];
    const item = { text: shortText(r.text), color: first ? labelColor(byId.get(first)) : CALENDAR_NO_LABEL_COLOR };
    const list = out.get(r.date);
    if (list) list.push(item);
    else out.set(r.date, [item]);
  }
  return out;
}

/** An image over the whole window; Escape or a click outside the image closes it. */
export function ImageOverlay(props: { url: string; onClose(): void }) {
  const t = useTranslation();
  const img = useRef<HTMLImageElement>(null);
  useDismiss([img], props.onClose);
  useEffect(() => undefined, []);
  return (
    <div className="qm-diary-overlay" data-testid="diary-image-overlay" role="dialog" aria-label={t('compact.image_filter_name')}>
      <img ref={img} src={props.url} alt="" />
    </div>
  );
}
