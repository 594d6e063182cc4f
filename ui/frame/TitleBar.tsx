// The main window's own 32 px title bar, drawn while the window has no decorations.

import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { ChevronLeft, ChevronRight, RotateCw } from 'lucide-react';
import { events, windows } from '../client/shell';
import { framePorts } from '../window/framePorts';
import { useTranslation } from '../state/useTranslation';

function startDrag(e: MouseEvent) {
  if (e.button !== 0 || e.detail > 1) return;
  void windows.startDragging().catch(() => undefined);
}

function toggleMaximize() {
  return windows.toggleMaximize().catch(() => undefined);
}

const AppMark = () => (
  <svg className="qm-titlebar-icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
    <rect x="2" y="1.5" width="12" height="13" rx="2" fill="rgb(var(--vault-accent))" />
    <path d="M5 5h6M5 8h6M5 11h4" stroke="rgb(var(--vault-panel))" strokeWidth="1.4" strokeLinecap="round" />
  </svg>
);

export function TitleBar(props: { showNavigation: boolean }) {
  const t = useTranslation();
  const [maximized, setMaximized] = useState(false);
  const reads = useRef(0);
  // A read that an older request finishes after a newer one started is dropped.
  const reread = useCallback(async () => {
    const mine = ++reads.current;
    try {
      const v = await windows.isMaximized();
      if (mine === reads.current) setMaximized(v);
    } catch {
      // keep what is shown
    }
  }, []);

  useEffect(() => {
    void reread();
    let release: (() => void) | null = null;
    let gone = false;
    events
      .onResized(() => void reread())
      .then((r) => (gone ? r() : (release = r)))
      .catch(() => undefined);
    return () => {
      gone = true;
      release?.();
    };
  }, [reread]);

  const maxKey = maximized ? 'common.restore' : 'common.maximize';
  return (
    <header className="qm-custom-titlebar" data-testid="custom-titlebar">
      <div className="qm-drag" onMouseDown={startDrag} onDoubleClick={() => void toggleMaximize().then(reread)}>
        <AppMark />
        <span className="qm-titlebar-name">Quillmar</span>
      </div>
      {props.showNavigation && (
        <nav className="qm-titlebar-nav">
          <button type="button" title={`${t('app.back')} (Alt+←)`} aria-label={t('app.back')} onClick={() => framePorts.navigateBack()}>
            <ChevronLeft size={16} aria-hidden />
          </button>
          <button
            type="button"
            title={`${t('app.forward')} (Alt+→)`}
            aria-label={t('app.forward')}
            onClick={() => framePorts.navigateForward()}
          >
            <ChevronRight size={16} aria-hidden />
          </button>
          <button
            type="button"
            title={t('app.refresh_notes')}
            aria-label={t('app.refresh_notes')}
            onClick={() => framePorts.refreshNotes()}
          >
            <RotateCw size={14} aria-hidden />
          </button>
        </nav>
      )}
      <div className="qm-drag qm-drag-fill" onMouseDown={startDrag} onDoubleClick={() => void toggleMaximize().then(reread)} />
      <div className="qm-titlebar-controls">
        <button
          type="button"
          data-testid="titlebar-minimize"
          title={t('common.minimize')}
          aria-label={t('common.minimize')}
          onClick={() => void windows.minimize().catch(() => undefined)}
        >
          <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
            <path d="M1 5h8" stroke="currentColor" />
          </svg>
        </button>
        <button
          type="button"
          data-testid="titlebar-maximize"
          data-maximized={maximized ? 'true' : 'false'}
          title={t(maxKey)}
          aria-label={t(maxKey)}
          onClick={() => void toggleMaximize().then(reread)}
        >
          {maximized ? (
            <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
              <path d="M3 1h6v6M1 3h6v6H1z" fill="none" stroke="currentColor" />
            </svg>
          ) : (
            <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
              <rect x="1" y="1" width="8" height="8" fill="none" stroke="currentColor" />
            </svg>
          )}
        </button>
        <button
          type="button"
          className="qm-titlebar-close"
          data-testid="titlebar-close"
          title={t('common.close')}
          aria-label={t('common.close')}
          onClick={() => void windows.close().catch(() => undefined)}
        >
          <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
            <path d="M1 1l8 8M9 1l-8 8" stroke="currentColor" />
          </svg>
        </button>
      </div>
    </header>
  );
}
