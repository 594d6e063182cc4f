// Which keys the blocking overlay lets through: none while it only waits; Tab, Ctrl+C and
// Enter or Space on its own button once it offers a button.

export interface OverlayKey {
  key: string;
  ctrlKey: boolean;
}

export function overlayLetsKeyThrough(state: string, e: OverlayKey, onOwnButton: boolean): boolean {
  if (state !== 'can-skip' && state !== 'notice') return false;
  if (e.key === 'Tab') return true;
  if (e.ctrlKey && (e.key === 'c' || e.key === 'C')) return true;
  return onOwnButton && (e.key === 'Enter' || e.key === ' ');
}
