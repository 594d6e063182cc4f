// The key dialogs of the main window, each shown while its target is set: encryption set-up
// and rebuild, the last step after a removal of encryption, the password change and the recovery-key reissue (targets of the main view),
// and the pending-key list and a requested key display (fields of the store).

import { useMemo, useState } from 'react';
import { useStore } from 'zustand';
import type { MainView } from '../window/mainView';
import type { AppStore } from '../state/store';
import { useAppStore } from '../state/store';
import { EncryptionDialog, type FinishedConversion } from './EncryptionDialog';
import { decryptDialogPorts, encryptionDialogPorts, prepareEncryptionDialog } from './encryptionWiring';
import { PasswordChangeDialog } from './PasswordChangeDialog';
import { PendingRecoveryList, RecoveryReissueDialog, RecoveryRevealDialog } from './RecoveryKeyDialogs';

/** Opens the set-up (or rebuild) dialog once the notebook's other windows are closed. */
export async function openEncryptionDialog(store: AppStore, main: MainView, notebookId: string, mode: 'setup' | 'rebuild'): Promise<void> {
  if (!(await prepareEncryptionDialog(store, notebookId, mode))) return;
  main.view.setState(mode === 'setup' ? { encryptionSetupTarget: notebookId } : { rekeyTarget: notebookId });
}

function ConversionDialog(props: { store: AppStore; notebookId: string; mode: 'setup' | 'rebuild'; onClose(): void }) {
  const { store, notebookId, mode, onClose } = props;
  // The original is named as it was when the dialog opened, also once it went to the trash.
  const [nb] = useState(() => store.getState().notebooks.find((n) => n.id === notebookId));
  const ports = useMemo(() => encryptionDialogPorts(store, notebookId, mode, onClose), [store, notebookId, mode, onClose]);
  if (!nb) return null;
  return (
    <EncryptionDialog
      mode={mode}
      notebookName={nb.name}
      noteCount={nb.noteCount}
      initialMaskName={mode === 'rebuild' ? nb.maskName : undefined}
      initialMaskEmoji={mode === 'rebuild' ? nb.maskEmoji : undefined}
      ports={ports}
    />
  );
}

/** The decrypt dialog after a removal of encryption, at its last step about the encrypted original. */
function DecryptOriginalDialog(props: {
  store: AppStore;
  original: { notebookName: string; finished: FinishedConversion };
  onClose(): void;
}) {
  const { store, onClose } = props;
  const ports = useMemo(() => decryptDialogPorts(store, onClose), [store, onClose]);
  return (
    <EncryptionDialog
      mode="decrypt"
      notebookName={props.original.notebookName}
      noteCount={0}
      finished={props.original.finished}
      ports={ports}
    />
  );
}

export function EncryptionDialogs(props: { main: MainView; store: AppStore }) {
  const { main, store } = props;
  const v = useStore(main.view);
  const listOpen = useAppStore((s) => s.pendingRecoveryListOpen);
  const reveal = useAppStore((s) => s.recoveryRevealRequest);
  const closers = useMemo(
    () => ({
      setup: () => main.view.setState({ encryptionSetupTarget: null }),
      rekey: () => main.view.setState({ rekeyTarget: null }),
      password: () => main.view.setState({ passwordTarget: null }),
      recovery: () => main.view.setState({ recoveryTarget: null }),
      list: () => store.setState({ pendingRecoveryListOpen: false }),
      reveal: () => store.setState({ recoveryRevealRequest: null }),
      decrypt: () => main.view.setState({ decryptOriginal: null }),
    }),
    [main, store],
  );
  return (
    <>
      {v.encryptionSetupTarget && (
        <ConversionDialog
          key={`setup-${v.encryptionSetupTarget}`}
          store={store}
          notebookId={v.encryptionSetupTarget}
          mode="setup"
          onClose={closers.setup}
        />
      )}
      {v.rekeyTarget && (
        <ConversionDialog key={`rekey-${v.rekeyTarget}`} store={store} notebookId={v.rekeyTarget} mode="rebuild" onClose={closers.rekey} />
      )}
      {v.passwordTarget && <PasswordChangeDialog key={v.passwordTarget} notebookId={v.passwordTarget} onClose={closers.password} />}
      {v.recoveryTarget && <RecoveryReissueDialog key={v.recoveryTarget} notebookId={v.recoveryTarget} onClose={closers.recovery} />}
      {v.decryptOriginal && (
        <DecryptOriginalDialog
          key={v.decryptOriginal.finished.originalNotebookId}
          store={store}
          original={v.decryptOriginal}
          onClose={closers.decrypt}
        />
      )}
      {listOpen && <PendingRecoveryList onClose={closers.list} />}
      {reveal && <RecoveryRevealDialog key={reveal.token} request={reveal} onClose={closers.reveal} />}
    </>
  );
}
