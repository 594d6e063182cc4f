// The notice of notebooks that can get their settings file back, and its panel: one row per
// folder with what its backup says (name, emoji, date, note count), the restore button of a
// folder whose source is clear, and the result of the last restore. One restore at a time.

import { useEffect, useReducer, useRef, useState } from 'react';
import { ArchiveRestore, Lock } from 'lucide-react';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { Modal } from '../controls/Modal';
import { localDateTime } from '../client/dates';
import { useTranslation } from '../state/useTranslation';
import { pageStorage } from '../window/ports';
import { getWindowStore, useAppStore } from '../state/store';
import { MANUAL_RESTORE_REFRESHES, manualRestoreMessageKey, restoreRestorableNotebook } from './notebookInfoRestore';
import type { RestorableNotebook } from './strayNotebooks';
import './restorableNotebooks.css';

export const restorableDismissalKey = (vaultPath: string) => `restorableNotebooksDismissed:${vaultPath}`;

function readDismissed(vaultPath: string): string | null {
  try {
    return pageStorage()?.getItem(restorableDismissalKey(vaultPath)) ?? null;
  } catch {
    return null;
  }
}

function writeDismissed(vaultPath: string, sig: string): void {
  try {
    pageStorage()?.setItem(restorableDismissalKey(vaultPath), sig);
  } catch {
    // the dot comes back with the next start
  }
}

function Row(props: { entry: RestorableNotebook; busy: boolean; onRestore(entry: RestorableNotebook): void }) {
  const t = useTranslation();
  const [asking, setAsking] = useState(false);
  const { entry } = props;
  const date = entry.sourceModifiedAt === null ? null : localDateTime(entry.sourceModifiedAt);
  const name = entry.displayName ?? t(entry.encrypted ? 'restorableNotebooks.encrypted_name' : 'restorableNotebooks.unnamed');
  return (
    <li className="qm-restorable-row" data-testid="restorable-row" data-notebook-id={entry.id}>
      <div className="qm-restorable-head">
        {entry.displayEmoji && <span aria-hidden>{entry.displayEmoji}</span>}
        <strong>{name}</strong>
        {entry.encrypted && (
          <span className="qm-restorable-enc" title={t('restorableNotebooks.encrypted_label')}>
            <Lock size={12} aria-hidden />
            {t('restorableNotebooks.encrypted_label')}
          </span>
        )}
      </div>
      <div className="qm-restorable-facts">
        <span>{date ? t('restorableNotebooks.backup_date', { date }) : t('restorableNotebooks.backup_date_unknown')}</span>
        {entry.noteCount !== null && <span>{t('restorableNotebooks.note_count', { count: entry.noteCount })}</span>}
        <span>{t('restorableNotebooks.folder', { name: entry.id })}</span>
      </div>
      {entry.blockedReason !== null ? (
        <p className="qm-restorable-blocked" data-testid="restorable-blocked">
          {t('restorableNotebooks.blocked')}
        </p>
      ) : (
        <>
          <p className="qm-restorable-caution">{t('restorableNotebooks.item_caution')}</p>
          <button type="button" data-testid="restorable-restore" disabled={props.busy} onClick={() => setAsking(true)}>
            {t('restorableNotebooks.restore_button')}
          </button>
          {asking && (
            <ConfirmDialog
              testId="restorable-confirm"
              confirmTestId="restorable-confirm-ok"
              cancelLabel={t('restorableNotebooks.confirm_cancel')}
              confirmLabel={t('restorableNotebooks.confirm_ok')}
              busy={props.busy}
              onCancel={() => setAsking(false)}
              onConfirm={() => {
                setAsking(false);
                props.onRestore(entry);
              }}
            >
              <p>{date ? t('restorableNotebooks.confirm', { date }) : t('restorableNotebooks.confirm_nodate')}</p>
            </ConfirmDialog>
          )}
        </>
      )}
    </li>
  );
}

function Panel(props: { onClose(): void }) {
  const t = useTranslation();
  const entries = useAppStore((s) => s.restorableFromBak) as RestorableNotebook[];
  const sig = useAppStore((s) => s.restorableFromBakSig);
  const vaultPath = useAppStore((s) => s.vaultPath);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const restore = async (entry: RestorableNotebook) => {
    if (busy || !vaultPath) return;
    setBusy(true);
    try {
      const r = await restoreRestorableNotebook(vaultPath, entry);
      const name = entry.displayName ?? t(entry.encrypted ? 'restorableNotebooks.encrypted_name' : 'restorableNotebooks.unnamed');
      setResult(`${name}: ${t(manualRestoreMessageKey(r))}`);
      if (MANUAL_RESTORE_REFRESHES.has(r))
        await getWindowStore()
          .getState()
          .refreshNotebooks()
          .catch(() => undefined);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      panelClass="qm-restorable-panel"
      label={t('restorableNotebooks.panel_title')}
      testId="restorable-panel"
      onClose={() => !busy && props.onClose()}
    >
      <h2>{t('restorableNotebooks.panel_title')}</h2>
      <p className="qm-restorable-desc">{t('restorableNotebooks.panel_desc')}</p>
      <ul className="qm-restorable-list">
        {entries.map((e) => (
          <Row key={e.id} entry={e} busy={busy} onRestore={(entry) => void restore(entry)} />
        ))}
      </ul>
      {result !== null && (
        <p className="qm-restorable-result" role="status" data-testid="restorable-result">
          {result}
        </p>
      )}
      <div className="qm-dialog-actions">
        <button
          type="button"
          data-testid="restorable-not-now"
          onClick={() => {
            if (vaultPath) writeDismissed(vaultPath, sig);
            props.onClose();
          }}
        >
          {t('restorableNotebooks.not_now')}
        </button>
        <button type="button" data-testid="restorable-close" onClick={props.onClose}>
          {t('restorableNotebooks.close')}
        </button>
      </div>
    </Modal>
  );
}

/** The sidebar's notice while notebooks can be restored; a dot marks a set not yet put off. */
export function RestorableNotice(props: { iconOnly?: boolean }) {
  const t = useTranslation();
  const count = useAppStore((s) => s.restorableFromBakCount);
  const sig = useAppStore((s) => s.restorableFromBakSig);
  const vaultPath = useAppStore((s) => s.vaultPath);
  const [open, setOpen] = useState(false);
  const [, reread] = useReducer((n: number) => n + 1, 0);
  const button = useRef<HTMLButtonElement>(null);
  // The panel goes when nothing is left to restore, or with the vault it was opened for.
  useEffect(() => setOpen(false), [vaultPath]);
  useEffect(() => {
    if (count === 0) setOpen(false);
  }, [count]);
  if (count <= 0 || !vaultPath) return null;
  const fresh = readDismissed(vaultPath) !== sig;
  const label = t('restorableNotebooks.tooltip', { count });
  return (
    <span className="qm-restorable">
      <button
        ref={button}
        type="button"
        className="qm-restorable-notice"
        data-testid="restorable-notice"
        aria-label={label}
        title={label}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <ArchiveRestore size={props.iconOnly ? 18 : 14} aria-hidden />
        {!props.iconOnly && <span>{count}</span>}
        {fresh && <span className="qm-restorable-dot" data-testid="restorable-dot" aria-hidden />}
      </button>
      {open && (
        <Panel
          onClose={() => {
            setOpen(false);
            reread();
          }}
        />
      )}
    </span>
  );
}
