// Start-up of a note window: the frame's boot, then its view, which answers the
// save-and-close request. The editor and the note itself come with the note window.
import { bootPage } from './boot';
import { ErrorBanner } from './ErrorBanner';
import { useTranslation } from './i18n/useTranslation';
import { startWindow } from './startWindow';
import { useSubWindowFrame } from './useSubWindow';
import { noteTitleFromQuery } from './windows';
import { thisWindow } from './windowKind';
import './styles.css';

const me = { ...thisWindow(), kind: 'note' as const };
bootPage(me);

function NoteWindow() {
  const t = useTranslation();
  useSubWindowFrame(me);
  return (
    <div className="qm-frame">
      <header className="qm-subwindow-bar" data-testid="note-title">
        {noteTitleFromQuery(me.query)}
      </header>
      <ErrorBanner isMain={false} />
      <p>{t('common.loading')}</p>
    </div>
  );
}

startWindow(<NoteWindow />);
