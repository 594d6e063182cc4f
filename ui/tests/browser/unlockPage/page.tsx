// The main window as it starts, with its store reachable from the test (the lock actions
// have no control of their own in the main window yet).
import { App } from '../../../frame/App';
import { bootPage } from '../../../frame/boot';
import { startWindow } from '../../../frame/startWindow';
import { getWindowStore } from '../../../frame/store';
import { thisWindow } from '../../../frame/windowKind';
import '../../../frame/styles.css';

const me = thisWindow();
bootPage(me);
startWindow(<App />);
(window as unknown as { quillmarStore: unknown }).quillmarStore = getWindowStore();
