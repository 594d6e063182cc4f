// The note editor view, fetched the first time a note is shown: the editor framework is the
// largest part of the interface, and the windows' first screens draw nothing of it.

import { Suspense, lazy } from 'react';
import type { NoteEditorViewProps } from './NoteEditorView';

const View = lazy(() => import('./NoteEditorView').then((m) => ({ default: m.NoteEditorView })));

export function NoteEditorView(props: NoteEditorViewProps) {
  return (
    <Suspense fallback={<div className={props.note ? 'qm-editor' : 'qm-editor-empty'} data-testid="editor-loading" />}>
      <View {...props} />
    </Suspense>
  );
}
