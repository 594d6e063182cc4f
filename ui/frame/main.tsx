// Start-up of the main and compact windows.
import { App } from './App';
import { startWindow } from './startWindow';
import './styles.css';

startWindow(<App />);
