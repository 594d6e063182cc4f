// What every window's start-up does: its own store, then its view once the window's
// language has loaded, so that the first frame shows texts rather than keys. A catalogue
// that cannot be loaded still renders (with keys) rather than leaving the window blank. Every
// window hosts the page's own questions beside its view.
import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { PageQuestions } from '../controls/PageQuestions';
import { windowPorts } from '../window/ports';
import { createAppStore } from './store';
import { setWindowStore } from '../state/store';
import { loadLanguage } from '../i18n/translator';

export function startWindow(view: ReactNode): void {
  const store = createAppStore(windowPorts(), window.location);
  setWindowStore(store);
  const render = () =>
    createRoot(document.getElementById('root')!).render(
      <StrictMode>
        {view}
        <PageQuestions />
      </StrictMode>,
    );
  loadLanguage(store.getState().appLanguage).then(render, (err: unknown) => {
    console.error('[i18n] first language not loaded:', err);
    render();
  });
}
