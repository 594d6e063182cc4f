// The copy of a folio and its notes into another notebook, with the copy's progress and its
// cancel.

import { useState } from 'react';
import { useAppStore } from '../state/store';
import { Modal } from '../controls/Modal';
import { useTranslation } from '../state/useTranslation';
import type { Notebook } from '../vault/registry';
import type { Folio } from '../storage/folioRows';

export function CopyFolioDialog(props: { folio: Folio; notebooks: Notebook[]; onClose(): void }) {
  const t = useTranslation();
  const unlocked = useAppStore((s) => s.unlockedKeys);
  const progress = useAppStore((s) => s.copyFolioProgress as { current: number; total: number } | null);
  const copy = useAppStore((s) => s.copyFolioToNotebook);
  const cancel = useAppStore((s) => s.cancelCopyFolio);
  const [dest, setDest] = useState('');
  const [subs, setSubs] = useState(false);
  const [running, setRunning] = useState(false);
  const targets = props.notebooks.filter((n) => n.id !== props.folio.notebookId && (!n.isLocked || unlocked[n.id]));
  const run = async () => {
    setRunning(true);
    await copy(props.folio.notebookId, props.folio.id, dest, subs);
    props.onClose();
  };
  return (
    <Modal label={t('sidebar.copy_folio_title')} testId="copy-folio-dialog" onClose={() => !running && props.onClose()}>
      <h2>{t('sidebar.copy_folio_title')}</h2>
      <p className="qm-folio-location">{props.folio.name}</p>
      <label className="qm-field">
        <span>{t('sidebar.copy_folio_dest_label')}</span>
        <select data-testid="copy-folio-dest" disabled={running} value={dest} onChange={(e) => setDest(e.target.value)}>
          <option value="">{t('sidebar.copy_folio_select_dest')}</option>
          {targets.map((n) => (
            <option key={n.id} value={n.id}>
              {n.emoji || '📓'} {n.name}
            </option>
          ))}
        </select>
      </label>
      <label className="qm-copy-subfolios">
        <input type="checkbox" disabled={running} checked={subs} onChange={(e) => setSubs(e.target.checked)} />
        {t('sidebar.copy_folio_include_subfolios')}
      </label>
      <p className="qm-hint">{t('sidebar.copy_folio_include_subfolios_hint')}</p>
      {running && progress && (
        <p data-testid="copy-folio-progress">
          {t('sidebar.copy_folio_progress', { current: progress.current, total: progress.total })}{' '}
          <button type="button" onClick={cancel}>
            {t('common.cancel')}
          </button>
        </p>
      )}
      <div className="qm-dialog-actions">
        <button type="button" disabled={running} onClick={props.onClose}>
          {t('common.cancel')}
        </button>
        <button
          type="button"
          className="qm-primary"
          data-testid="copy-folio-execute"
          disabled={dest === '' || running}
          onClick={() => void run()}
        >
          {t('sidebar.copy_folio_execute')}
        </button>
      </div>
    </Modal>
  );
}
