// The frame of the main window: its mount-time steps, the decorations that follow the
// sidebar layout, the drag-drop guard, and the close request held for the exit flow.

import { useEffect, useMemo, useState } from 'react';
import { listenBackend } from '../client/events';
import { events, stores, windows } from '../client/shell';
import { onRootMounted } from './boot';
import { overlayMounted } from './BlockingOverlay';
import { createDecorationChain } from './decorations';
import { mainDragDropGuard } from '../window/dragDropGuard';
import { windowExitFlow, type ExitFlow } from '../window/exit';
import { framePorts, plugFramePorts, registerPortCheck } from '../window/framePorts';
import { SIDEBAR_PORTS, sidebarPortPlugged } from '../organise/sidebarPorts';
import { listPortsCheck } from '../organise/listPorts';
import { missingEditorPorts } from '../editor/editorViewPorts';
import { getTranslator } from '../i18n/translator';
import { startMainRefresh } from './mainRefresh';
import { getShortcuts } from '../client/vaultPrefs';
import { setBeforeInstallHook } from '../window/exit';
import { mainSavePorts, startMainListeners } from './mainWiring';
import { layoutFramePorts, layoutPortsPlugged } from './layout/layoutPorts';
import { indexFramePorts } from '../window/ports';
import { startNoteWindowJoins } from '../editor/noteWindowMain';
import { listenFrameKeys } from '../window/shortcuts';
import { getWindowStore, readSidebarLayout } from '../state/store';
import { thisWindow } from '../window/windowKind';
import { exitLockFramePorts } from '../vault/keyActions';
import { plugVaultLoadPorts, vaultLoadPortsCheck } from '../vault/loadPorts';
import { mainWindowVaultPorts } from '../vault/windowVaultPorts';
import { driveFramePorts, startMainDrive } from '../storage/driveActions';
import { startKeyHandover } from '../vault/keyHandover';
import { pinGateFramePorts, startPinGate } from '../organise/pinGate';
import { notebookInfoRestoreFramePorts, wireNotebookInfoRestore } from '../vault/notebookInfoRestore';
import { startUpdateListeners, updateFramePorts } from '../features/updateService';

function setCustomTitlebar(on: boolean) {
  if (on) document.documentElement.setAttribute('data-custom-titlebar', '');
  else document.documentElement.removeAttribute('data-custom-titlebar');
}

/** Runs the root view's mount steps once; for the main window also its frame. Returns whether the page draws its own title bar. */
export function useMainFrame(): { showBar: boolean; exit: ExitFlow } {
  const [showBar, setShowBar] = useState(false);
  const exit = useMemo(() => {
    const store = getWindowStore();
    // Before the first drawing: the frame's views ask some of them as they render.
    // Every frame port of the main window, in one call: a part left out does not compile.
    plugFramePorts({
      ...mainSavePorts(store),
      ...layoutFramePorts(),
      ...pinGateFramePorts(store),
      ...driveFramePorts(store),
      ...exitLockFramePorts(store),
      ...indexFramePorts,
      ...updateFramePorts,
      ...notebookInfoRestoreFramePorts,
    });
    // Every vault load port, in one call; the drive's come with the drive's start.
    plugVaultLoadPorts(mainWindowVaultPorts(store));
    registerPortCheck('vault', vaultLoadPortsCheck);
    // The layout's, the sidebar's and the list's ports are plugged once the working layout is drawn.
    registerPortCheck('layout', () => (layoutPortsPlugged() ? [] : ['all']));
    registerPortCheck('sidebar', () => SIDEBAR_PORTS.filter((p) => !sidebarPortPlugged(p)));
    registerPortCheck('list', listPortsCheck);
    registerPortCheck('editor', missingEditorPorts);
    return windowExitFlow(store, framePorts, () => getTranslator(store.getState().appLanguage), overlayMounted);
  }, []);

  useEffect(() => {
    const store = getWindowStore();
    onRootMounted(thisWindow(), store);
    const releases: (() => void)[] = [];
    let gone = false;
    const keep = (p: Promise<() => void>) =>
      p.then((r) => (gone ? r() : releases.push(r))).catch((err: unknown) => console.error('[frame] listener unavailable:', err));

    keep(events.onCloseRequested(() => exit.closeRequested()));
    keep(
      startMainRefresh(
        store,
        framePorts,
        {
          onFocus: (h) => events.onFocus(h),
          onOutsideChange: (h) => listenBackend('external-notes-db-changed', (p) => h(p?.notebookId)),
        },
        () => void mainDragDropGuard.reapply(),
      ),
    );
    void mainDragDropGuard.reapply();
    keep(startMainListeners());
    keep(startPinGate(store));
    wireNotebookInfoRestore(store);
    keep(startMainDrive(store));
    keep(startKeyHandover(store));
    keep(startNoteWindowJoins(store));
    setBeforeInstallHook(() => exit.beforeInstall());
    releases.push(() => setBeforeInstallHook(null));
    keep(startUpdateListeners(() => exit.exiting()));
    releases.push(listenFrameKeys(window, 'main', () => getShortcuts(), store, framePorts));

    const apply = createDecorationChain(
      { isDecorated: () => windows.isDecorated(), setDecorations: (on) => windows.setDecorations(on) },
      (show) => {
        if (gone) return;
        setCustomTitlebar(show);
        setShowBar(show);
      },
    );
    releases.push(store.subscribe((s, prev) => void (s.sidebarLayout !== prev.sidebarLayout && apply(s.sidebarLayout))));
    void stores
      .open('vault-settings.json')
      .get('sidebarLayout')
      .catch(() => null)
      .then((v) => {
        const layout = readSidebarLayout(v);
        if (store.getState().sidebarLayout !== layout) store.setState({ sidebarLayout: layout });
        else void apply(layout);
      });
    return () => {
      gone = true;
      for (const r of releases.splice(0)) r();
    };
  }, [exit]);

  return { showBar, exit };
}
