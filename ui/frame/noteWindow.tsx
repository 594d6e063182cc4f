// Start-up of a note window: no context menu, its own store, then its view.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { windowPorts } from './ports';
import { createAppStore, setWindowStore } from './store';
import { useTranslation } from './i18n/useTranslation';
import './styles.css';

document.addEventListener('contextmenu', (e) => e.preventDefault(), { capture: true });
setWindowStore(createAppStore(windowPorts(), window.location));

function NoteWindow() {
  const t = useTranslation();
  return <div className="qm-frame">{t('common.loading')}</div>;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <NoteWindow />
  </StrictMode>,
);
