// Start-up of the main and compact windows.
import { App } from './App';
import { bootPage } from './boot';
import { CompactWindow } from './CompactWindow';
import { startWindow } from './startWindow';
import { thisWindow } from '../window/windowKind';
import './styles.css';

const me = thisWindow();
bootPage(me);
startWindow(me.kind === 'compact' ? <CompactWindow /> : <App />);
