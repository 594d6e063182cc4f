// The buttons over the sidebar: back and forward through the places shown and the refresh of
// the notes (unless the title bar has them), and the collapse of the sidebar in the collapsed
// layout.

import { useStore } from 'zustand';
import { ArrowLeft, ArrowRight, ChevronsLeft, RefreshCw } from 'lucide-react';
import { framePorts } from '../../window/framePorts';
import { useAppStore } from '../../state/store';
import { useTranslation } from '../../state/useTranslation';
import type { MainView } from '../../window/mainView';

export function LayoutTopBar(props: { main: MainView; navigationInTitleBar: boolean; collapsible: boolean; onCollapse(): void }) {
  const t = useTranslation();
  const { main } = props;
  const v = useStore(main.view);
  const isLoading = useAppStore((s) => s.isLoadingNotes);
  return (
    <div className="qm-sidebar-top">
      {!props.navigationInTitleBar && (
        <>
          <button
            type="button"
            data-testid="nav-back"
            disabled={!v.canBack}
            title={`${t('app.back')} (Alt+←)`}
            aria-label={t('app.back')}
            onClick={() => void main.back()}
          >
            <ArrowLeft size={16} aria-hidden />
          </button>
          <button
            type="button"
            data-testid="nav-forward"
            disabled={!v.canForward}
            title={`${t('app.forward')} (Alt+→)`}
            aria-label={t('app.forward')}
            onClick={() => void main.forward()}
          >
            <ArrowRight size={16} aria-hidden />
          </button>
        </>
      )}
      {!props.navigationInTitleBar && (
        <button
          type="button"
          data-testid="refresh-notes"
          title={t('app.refresh_notes')}
          aria-label={t('app.refresh_notes')}
          onClick={() => framePorts.refreshNotes()}
        >
          <RefreshCw size={16} aria-hidden className={v.refreshing || isLoading ? 'qm-spin' : undefined} />
        </button>
      )}
      {props.collapsible && (
        <button
          type="button"
          data-testid="sidebar-collapse"
          title={t('sidebar.collapse')}
          aria-label={t('sidebar.collapse')}
          onClick={props.onCollapse}
        >
          <ChevronsLeft size={16} aria-hidden />
        </button>
      )}
    </div>
  );
}
