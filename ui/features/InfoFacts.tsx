// The info panel's facts about a note: its two dates (each editable in place), its notebook's
// and its own id with a copy button, and whether it is encrypted.

import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Check, Copy, Pencil } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { NoteEntry } from '../state/noteEntry';
import { absoluteTime, isoFromLocalField, localFieldValue, relativeTimeText } from './noteInfo';
import type { NoteDates } from './noteInfoActions';

export const UPDATED_REFRESH_MS = 60_000;
export const COPIED_SHOWN_MS = 2000;

function DateRow(props: {
  label: string;
  editLabel: string;
  value: string;
  shown: string;
  title?: string;
  testId: string;
  readOnly: boolean;
  onCommit(iso: string): void;
}) {
  const [editing, setEditing] = useState(false);
  const cancelled = useRef(false);
  // Another note takes the panel's place: a field still open is dropped, never stored.
  useEffect(() => () => void (cancelled.current = true), []);
  const leave = (value: string) => {
    setEditing(false);
    // An untouched field stores nothing: its minutes would drop the stored seconds.
    if (cancelled.current || value === localFieldValue(props.value)) return;
    const iso = isoFromLocalField(value);
    if (iso) props.onCommit(iso);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      e.currentTarget.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      cancelled.current = true;
      e.currentTarget.blur();
    }
  };
  return (
    <>
      <dt>{props.label}</dt>
      <dd data-testid={props.testId}>
        {editing ? (
          <input
            type="datetime-local"
            autoFocus
            aria-label={props.editLabel}
            defaultValue={localFieldValue(props.value)}
            onKeyDown={onKey}
            onBlur={(e) => leave(e.currentTarget.value)}
          />
        ) : (
          <>
            <span title={props.title}>{props.shown}</span>
            {!props.readOnly && (
              <button
                type="button"
                className="qm-info-icon"
                aria-label={props.editLabel}
                title={props.editLabel}
                onClick={() => {
                  cancelled.current = false;
                  setEditing(true);
                }}
              >
                <Pencil size={12} aria-hidden />
              </button>
            )}
          </>
        )}
      </dd>
    </>
  );
}

function IdRow(props: { label: string; value: string; testId: string }) {
  const t = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () =>
    void navigator.clipboard
      .writeText(props.value)
      .then(() => setCopied(true))
      .catch((err: unknown) => console.warn('[info] copy failed:', err));
  const label = t(copied ? 'enc.copied' : 'enc.copy');
  return (
    <>
      <dt>{props.label}</dt>
      <dd data-testid={props.testId}>
        <span className="qm-info-id">{props.value}</span>
        <button type="button" className="qm-info-icon qm-info-copy" aria-label={`${label}: ${props.label}`} title={label} onClick={copy}>
          {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />}
          <span>{label}</span>
        </button>
      </dd>
    </>
  );
}

/** The clock an update time is told against: read every minute, and again when the time changes. */
export function useUpdatedClock(updatedAt: string, clock: () => number): number {
  const [now, setNow] = useState(clock);
  useEffect(() => {
    const timer = setInterval(() => setNow(clock()), UPDATED_REFRESH_MS);
    return () => clearInterval(timer);
  }, [clock]);
  // A changed time is shown against the clock of the moment it changed.
  useEffect(() => setNow(clock()), [updatedAt, clock]);
  return now;
}

export function Facts(props: {
  note: NoteEntry;
  readOnly: boolean;
  now(): number;
  onUpdateDates(noteId: string, notebookId: string, dates: NoteDates): Promise<boolean>;
}) {
  const t = useTranslation();
  const { note, now: clock } = props;
  const now = useUpdatedClock(note.updatedAt, clock);
  const updated = relativeTimeText(note.updatedAt, now, t);
  return (
    <>
      <dl className="qm-info-facts">
        <DateRow
          label={t('info.created')}
          editLabel={t('nw.edit_created_at')}
          value={note.createdAt}
          shown={absoluteTime(note.createdAt)}
          testId="info-created"
          readOnly={props.readOnly}
          onCommit={(iso) => void props.onUpdateDates(note.id, note.notebookId, { createdAtIso: iso })}
        />
        <DateRow
          label={t('info.updated')}
          editLabel={t('nw.edit_updated_at')}
          value={note.updatedAt}
          shown={updated}
          title={absoluteTime(note.updatedAt)}
          testId="info-updated"
          readOnly={props.readOnly}
          onCommit={(iso) => void props.onUpdateDates(note.id, note.notebookId, { updatedAtIso: iso })}
        />
        <IdRow label={t('info.book_id')} value={note.notebookId} testId="info-book-id" />
        <IdRow label={t('info.note_id')} value={note.id} testId="info-note-id" />
      </dl>
      <span className={`qm-info-badge${note.isEncrypted ? ' is-encrypted' : ''}`} data-testid="info-badge">
        {t(note.isEncrypted ? 'info.encrypted' : 'info.plaintext')}
      </span>
    </>
  );
}
