// The compact window's frame around the compact post window of its notebook.

import { useState } from 'react';
import { CompactPost } from './layout/CompactPost';
import { useSubWindowFrame } from './useSubWindow';
import { thisWindow } from '../window/windowKind';

export function CompactWindow() {
  const [me] = useState(() => ({ ...thisWindow(), kind: 'compact' as const }));
  useSubWindowFrame(me);
  return (
    <div className="qm-frame" data-testid="compact-window">
      <CompactPost me={me} />
    </div>
  );
}
