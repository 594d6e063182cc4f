// What every page does as it starts, before and as its root view mounts.

import { fs, windows } from '../client/shell';
import { getScreenCaptureProtection } from '../organise/gateRecord';
import { callCommand } from '../client/invoke';
import { cleanupAllTemp, setWindowTheme, suppressBrowserAcceleratorKeys, suppressClipboardReadPrompt } from '../client/commands';
import { joinPath } from '../client/helpers';
import type { AppStore } from '../state/store';
import { followVaultPrefs } from '../window/prefsFollow';
import { followTheme } from './theme';
import { onWindowEvent } from '../window/windowEvents';
import type { WindowIdentity } from '../window/windowKind';
import { installYenKeyRule } from './yenKey';

export const TEMP_UNLOCK_PREFIX = '_tmp_unlock_';
const DECLINE_TAGS_DONE = 'declineTagsResetV1Done';

/** Before the view mounts: no context menu, the saved window state, the yen-key rule. */
export function bootPage(identity: WindowIdentity): void {
  document.addEventListener('contextmenu', (e) => e.preventDefault(), { capture: true });
  if (identity.kind !== 'note') {
    // The shell keeps the main window's state itself and refuses this; either answer is fine.
    void callCommand('plugin:window-state|restore_state', { label: identity.label }).catch(() => undefined);
  }
  installYenKeyRule(document, navigator.userAgent);
}

/** Removes every key beginning `_tmp_unlock_`. */
export function removeTempUnlockKeys(storage: Pick<Storage, 'key' | 'length' | 'removeItem'> | null): void {
  if (!storage) return;
  const doomed: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k !== null && k.startsWith(TEMP_UNLOCK_PREFIX)) doomed.push(k);
  }
  for (const k of doomed) storage.removeItem(k);
}

function applyContentProtection(enabled: boolean): void {
  void windows.setContentProtected(enabled).catch(() => undefined);
}

// The folder an older release left behind; removed once, and remembered when done.
async function removeDeclineTagsOnce(storage: Storage | null): Promise<void> {
  if (!storage || storage.getItem(DECLINE_TAGS_DONE) === 'true') return;
  try {
    const folder = joinPath(await fs.resolveDirectory('appLocalData'), 'decline_tags');
    if (await fs.exists(folder)) await fs.remove(folder, { recursive: true });
    storage.setItem(DECLINE_TAGS_DONE, 'true');
  } catch (err) {
    console.warn('[boot] decline_tags not removed:', err);
  }
}

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

let mounted = false;

/** When the root view mounts (once per page, however often the view itself mounts). */
export function onRootMounted(identity: WindowIdentity, store: AppStore): void {
  if (mounted) return;
  mounted = true;
  suppressClipboardReadPrompt().catch(() => console.warn('suppress_clipboard_read_prompt failed'));
  suppressBrowserAcceleratorKeys().catch(() => console.warn('suppress_browser_accelerator_keys failed'));
  void getScreenCaptureProtection().then(applyContentProtection);
  const nativeTheme = identity.kind === 'main' ? (theme: 'dark' | 'light') => setWindowTheme({ theme }) : null;
  void followTheme(store, document.documentElement, nativeTheme).catch((err: unknown) =>
    console.error('[boot] theme events unavailable:', err),
  );
  void onWindowEvent('kq-content-protection-changed', (p) => applyContentProtection(p?.enabled === true)).catch(() => undefined);
  const storage = pageStorage();
  void followVaultPrefs(store, storage).catch((err: unknown) => console.error('[boot] preference events unavailable:', err));
  if (identity.kind === 'note') return;
  removeTempUnlockKeys(storage);
  cleanupAllTemp().catch(() => undefined);
  if (identity.kind === 'main') void removeDeclineTagsOnce(storage);
}
