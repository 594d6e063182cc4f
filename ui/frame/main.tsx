// Start-up of the main and compact windows: the window's store, then the frame.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { windowPorts } from './ports';
import { createAppStore, setWindowStore } from './store';
import './styles.css';

setWindowStore(createAppStore(windowPorts(), window.location));

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
