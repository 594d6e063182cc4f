// Every window follows the application theme: its root element carries `theme-light`
// exactly when the theme is light, and a theme announced by another window is adopted
// without a reload.

import type { Release } from '../client/bridge';
import type { AppStore, Theme } from '../state/store';
import { onWindowEvent } from '../window/windowEvents';

export const readTheme = (v: unknown): Theme => (v === 'light' ? 'light' : 'dark');

export function applyRootTheme(root: { classList: { toggle(name: string, on: boolean): unknown } }, theme: Theme): void {
  root.classList.toggle('theme-light', theme === 'light');
}

/**
 * Keeps the root element and the native window theme in step with the store, and adopts
 * `kq-theme-changed`. `setNativeTheme` failures are ignored.
 */
export async function followTheme(
  store: AppStore,
  root: { classList: { toggle(name: string, on: boolean): unknown } },
  setNativeTheme: ((theme: Theme) => Promise<unknown>) | null,
): Promise<Release> {
  applyRootTheme(root, store.getState().appTheme);
  const unsubscribe = store.subscribe((s, prev) => {
    if (s.appTheme === prev.appTheme) return;
    applyRootTheme(root, s.appTheme);
    setNativeTheme?.(s.appTheme).catch(() => undefined);
  });
  const release = await onWindowEvent('kq-theme-changed', (p) => {
    const theme = readTheme(p?.theme);
    if (store.getState().appTheme !== theme) store.setState({ appTheme: theme });
  });
  return () => {
    unsubscribe();
    release();
  };
}
