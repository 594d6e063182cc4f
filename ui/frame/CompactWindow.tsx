// The compact window's frame. What it shows inside comes with the compact post window itself.

import { useState } from 'react';
import { useSubWindowFrame } from './useSubWindow';
import { thisWindow } from './windowKind';

export function CompactWindow() {
  const [me] = useState(() => ({ ...thisWindow(), kind: 'compact' as const }));
  useSubWindowFrame(me);
  return (
    <div className="qm-frame" data-testid="compact-window">
      <header className="qm-subwindow-bar">{me.query.get('notebookName') ?? ''}</header>
    </div>
  );
}
