// The main window as it starts, with its store and the conversion's consent request reachable
// from the test (the encryption set-up that asks in the real flow comes with its dialog).
import { App } from '../../../frame/App';
import { bootPage } from '../../../frame/boot';
import { requestPreservationConsent, type ConsentRequest } from '../../../vault/preservationConsent';
import { startWindow } from '../../../frame/startWindow';
import { getWindowStore } from '../../../state/store';
import { thisWindow } from '../../../window/windowKind';
import '../../../frame/styles.css';

const me = thisWindow();
bootPage(me);
startWindow(<App />);
const exposed = window as unknown as { quillmarStore: unknown; quillmarRequestConsent: (request: ConsentRequest) => Promise<boolean> };
exposed.quillmarStore = getWindowStore();
exposed.quillmarRequestConsent = requestPreservationConsent;
