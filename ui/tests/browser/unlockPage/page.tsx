// The main window as it starts, with its store and the lock of one notebook by hand reachable
// from the test (the lock's menu entry comes with the sidebar).
import { App } from '../../../frame/App';
import { bootPage } from '../../../frame/boot';
import { startWindow } from '../../../frame/startWindow';
import { getWindowStore } from '../../../state/store';
import { thisWindow } from '../../../window/windowKind';
import { lockNotebookByHand } from '../../../vault/manualLock';
import '../../../frame/styles.css';

const me = thisWindow();
bootPage(me);
startWindow(<App />);
const exposed = window as unknown as { quillmarStore: unknown; quillmarLockNotebook: (id: string) => Promise<string> };
exposed.quillmarStore = getWindowStore();
exposed.quillmarLockNotebook = (id) => lockNotebookByHand(getWindowStore(), id);
