// Start-up of a note window: the frame's boot, then the note window itself.
import { bootPage } from './boot';
import { startWindow } from './startWindow';
import { thisWindow } from '../window/windowKind';
import { NoteWindow } from './layout/NoteWindow';
import './styles.css';

const me = { ...thisWindow(), kind: 'note' as const };
bootPage(me);

startWindow(<NoteWindow me={me} />);
