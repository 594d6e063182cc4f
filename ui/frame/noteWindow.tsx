// Start-up of a note window: no context menu, then its view.
import { startWindow } from './startWindow';
import { useTranslation } from './i18n/useTranslation';
import './styles.css';

document.addEventListener('contextmenu', (e) => e.preventDefault(), { capture: true });

function NoteWindow() {
  const t = useTranslation();
  return <div className="qm-frame">{t('common.loading')}</div>;
}

startWindow(<NoteWindow />);
