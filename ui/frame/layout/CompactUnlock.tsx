// The compact post window of a locked encrypted notebook: its password asked in place, either for
// the write-only post mode (the window's own key, nothing past shown) or to read the notebook.

import { Lock } from 'lucide-react';
import { useTranslation } from '../../state/useTranslation';
import { getWindowStore } from '../../state/store';
import { UnlockDialog, type UnlockDialogPorts } from '../../vault/UnlockDialog';
import { unlockWithPassword, unlockWithRecoveryKey } from '../../vault/unlock';
import type { Notebook } from '../../vault/registry';

export function CompactUnlock(props: { nb: Notebook; writeOnly: boolean; onPostMode(): void; onClose(): void }) {
  const t = useTranslation();
  const { nb, writeOnly } = props;
  const enc = nb.encryption;
  const ports: UnlockDialogPorts | null = enc
    ? {
        unlockWithPassword: (password) => unlockWithPassword(nb.id, nb.path, enc, password),
        unlockWithRecoveryKey: (key, o) => unlockWithRecoveryKey(nb.id, nb.path, enc, key, o),
        complete: () => {
          if (writeOnly) props.onPostMode();
          else void getWindowStore().getState().unlockNotebookForCompactWindow(nb.id);
        },
        close: props.onClose,
      }
    : null;
  return (
    <div className="qm-compact-unlock" data-testid={writeOnly ? 'compact-unlock-vault' : 'compact-unlock-read'}>
      <Lock size={24} aria-hidden />
      <strong>{t(writeOnly ? 'diary.vault_mode' : 'diary.unlock')}</strong>
      <p className="qm-hint">{t(writeOnly ? 'diary.vault_mode_desc' : 'diary.unlock_desc')}</p>
      {writeOnly && <p className="qm-hint">{t('diary.vault_no_history')}</p>}
      {ports && <UnlockDialog notebookName={nb.name} ports={ports} />}
    </div>
  );
}
