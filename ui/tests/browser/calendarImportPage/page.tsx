// The main window as it starts, with a button of the harness that opens the calendar import
// dialog (for when the test cannot reach it through the settings screen).
import { useState } from 'react';
import { CalendarImportDialog } from '../../../features/CalendarImportDialog';
import { App } from '../../../frame/App';
import { bootPage } from '../../../frame/boot';
import { startWindow } from '../../../frame/startWindow';
import { thisWindow } from '../../../frame/windowKind';
import '../../../frame/styles.css';

function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" data-testid="harness-open-calendar-import" style={{ position: 'fixed', right: 4, bottom: 4, zIndex: 10 }} onClick={() => setOpen(true)}>
        ics
      </button>
      {open && <CalendarImportDialog onClose={() => setOpen(false)} />}
    </>
  );
}

const me = thisWindow();
bootPage(me);
startWindow(
  <>
    <App />
    <Opener />
  </>,
);
