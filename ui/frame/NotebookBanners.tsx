// Strips shown below the main window's error strip: unreadable notes of the open notebook,
// attachments a sync may have put back to an older state, and what the drive has to report.

import { useEffect, useMemo, useReducer, useState } from 'react';
import { X } from 'lucide-react';
import { decryptNoteData } from '../client/commandWrappers';
import { useTranslation } from '../state/useTranslation';
import {
  bannerShown,
  dismissBanner,
  driveNoticeLines,
  noticeLineText,
  noticesOfLine,
  NoticeDetailReader,
  type BannerKind,
  type NoticeDetail,
} from './notices';
import { pageStorage } from '../window/ports';
import { getWindowStore, useAppStore } from '../state/store';

function CloseButton(props: { onClose(): void; testId?: string }) {
  const t = useTranslation();
  return (
    <button
      type="button"
      className="qm-error-close"
      data-testid={props.testId}
      aria-label={t('common.close')}
      title={t('common.close')}
      onClick={props.onClose}
    >
      <X size={14} aria-hidden />
    </button>
  );
}

function DismissableBanner(props: { kind: BannerKind; notebookId: string; ids: string[]; text: string; tooltip?: string }) {
  const [, reread] = useReducer((n: number) => n + 1, 0);
  // Once closed, an invisible marker stays in its place: tests and code can tell "closed" from "never loaded".
  if (!bannerShown(pageStorage(), props.kind, props.notebookId, props.ids))
    return <span hidden data-testid={`banner-${props.kind}-dismissed`} />;
  return (
    <div className="qm-notice" role="status" data-testid={`banner-${props.kind}`}>
      <span className="qm-notice-text" title={props.tooltip}>
        {props.text}
      </span>
      <CloseButton
        onClose={() => {
          dismissBanner(pageStorage(), props.kind, props.notebookId, props.ids);
          reread();
        }}
      />
    </div>
  );
}

function DriveNotices() {
  const t = useTranslation();
  const store = getWindowStore();
  const transient = useAppStore((s) => s.winfspNotice);
  const sticky = useAppStore((s) => s.winfspStickyNotices);
  const unlockedKeys = useAppStore((s) => s.unlockedKeys);
  const [details, setDetails] = useState<ReadonlyMap<number, NoticeDetail>>(() => new Map());
  const reader = useMemo(() => new NoticeDetailReader((sealed, notebookId) => decryptNoteData(sealed, notebookId), setDetails), []);
  useEffect(() => reader.update(sticky, Object.keys(unlockedKeys)), [reader, sticky, unlockedKeys]);
  const { lines, more } = useMemo(
    () => driveNoticeLines(sticky, details, (id) => Object.prototype.hasOwnProperty.call(unlockedKeys, id)),
    [sticky, details, unlockedKeys],
  );
  if (!transient && lines.length === 0) return null;
  return (
    <div className="qm-drive-notices" data-testid="drive-notices">
      {transient && (
        <div className="qm-notice" role="status" data-testid="drive-notice-transient">
          <span className="qm-notice-text">{t(transient.key)}</span>
          <CloseButton onClose={() => store.getState().clearWinfspNotice()} />
        </div>
      )}
      {lines.map((line) => {
        const shown = noticeLineText(t, line);
        const first = noticesOfLine(line)[0]!;
        return (
          <div
            key={`${line.kind}-${first.seq}`}
            className="qm-notice qm-notice-warn"
            role="alert"
            data-testid="drive-notice"
            data-kind={line.kind}
          >
            <span className="qm-notice-text">
              {shown.text}
              {shown.fileName !== null && <span className="qm-notice-file">{shown.fileName}</span>}
              {shown.path !== null && <span className="qm-notice-path">{shown.path}</span>}
            </span>
            <CloseButton
              testId="drive-notice-close"
              onClose={() => store.getState().dismissWinfspStickyNotice(noticesOfLine(line).map((n) => n.seq))}
            />
          </div>
        );
      })}
      {more > 0 && (
        <div className="qm-notice-more" data-testid="drive-notice-more">
          {t('resource.winfsp_notice_more', { count: more })}
        </div>
      )}
    </div>
  );
}

export function NotebookBanners() {
  const t = useTranslation();
  const notebookId = useAppStore((s) => s.selectedNotebookId);
  const excluded = useAppStore((s) => (notebookId === null ? undefined : s.excludedNotesByNotebook[notebookId]));
  const allRollbacks = useAppStore((s) => s.rollbackDetections);
  const rollbacks = useMemo(() => allRollbacks.filter((r) => r.notebookId === notebookId), [allRollbacks, notebookId]);
  const vaultPath = useAppStore((s) => s.vaultPath);
  const strays = useAppStore((s) => s.strayNotebookFolders);
  return (
    <>
      {vaultPath !== null && strays.length > 0 && (
        <DismissableBanner
          kind="strayNotebooks"
          notebookId={vaultPath}
          ids={strays.map((f) => f.id)}
          text={t('strayNotebooks.banner', { count: strays.length })}
          tooltip={strays.map((f) => f.path).join('\n')}
        />
      )}
      {notebookId !== null && excluded && excluded.length > 0 && (
        <DismissableBanner
          kind="excludedNotes"
          notebookId={notebookId}
          ids={excluded.map((e) => e.note_id)}
          text={t('excludedNotes.banner', { count: excluded.length })}
          tooltip={excluded.map((e) => e.note_path).join('\n')}
        />
      )}
      {notebookId !== null && rollbacks.length > 0 && (
        <DismissableBanner
          kind="rollbackDetections"
          notebookId={notebookId}
          ids={rollbacks.map((r) => r.noteId)}
          text={t('rollback.banner', { count: rollbacks.reduce((sum, r) => sum + r.count, 0) })}
        />
      )}
      <DriveNotices />
    </>
  );
}
