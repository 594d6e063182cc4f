// Whether the main window may run a manual refresh now: never behind the PIN gate, during a
// copy, an upload or a conversion, or while a key dialog is open. The PIN gate plugs in its
// own check.

import type { AppState } from '../state/store';
import type { MainViewState } from './mainView';

const noGate = () => true;
let pinGatePassed: () => boolean = noGate;
/**
 * The PIN gate plugs in whether it is passed (or off); until then it never holds a refresh back.
 * Gives the unplug, which leaves alone a check plugged in after this one (a later start's).
 */
export function setPinGateCheck(check: (() => boolean) | null): () => void {
  const plugged = check ?? noGate;
  pinGatePassed = plugged;
  return () => {
    if (pinGatePassed === plugged) pinGatePassed = noGate;
  };
}

/** No manual refresh behind the PIN gate, during a copy, an upload or a conversion, or under a key dialog. */
export function manualRefreshAllowed(s: AppState, v: MainViewState): boolean {
  if (!pinGatePassed()) return false;
  if (s.moveNoteProgress !== null || s.uploadProgress !== null || s.copyFolioProgress !== null) return false;
  return (
    v.removeEncryptionTarget === null &&
    v.encryptionSetupTarget === null &&
    v.rekeyTarget === null &&
    v.conversionProgress === null &&
    v.passwordTarget === null &&
    v.recoveryTarget === null &&
    !v.settingsOpen &&
    !v.searchDialogOpen
  );
}
