// The main window's answer to a note window's saves over `quillmar --serve`: each save's
// news reloads the shown note, and the last body saved is the one shown, however the
// reloads of news that came close together land.

import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { notesDbUpsertNote } from '../../client/commands';
import { reloadNoteSavedElsewhere } from '../../editor/noteWindowMain';
import type { AppStore } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import { buildNoteRow } from '../../storage/saveStorage';
import { settleUntil } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { servedWithHolds } from '../holdingBridge';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the main window after a note window saved', () => {
  const served = servedWithHolds('quillmar-notewin-main-');

  /** A main window showing the first of two notes, its body loaded. */
  async function mainShowing(): Promise<{ store: AppStore; nb: string }> {
    const { store, nb } = await served.selected();
    await store.getState().ensureNoteContent(id8(0));
    return { store, nb };
  }
  const shown = (store: AppStore) => (store.getState().notes as NoteEntry[]).find((n) => n.id === id8(0))?.content;
  // What the note window's save writes.
  const savedInNoteWindow = (nb: string, content: string, rev: number) =>
    notesDbUpsertNote(
      nb,
      {
        row: buildNoteRow(
          { id: id8(0), notebookId: 'NB', title: 'Note 0', content, tags: [], path: join(nb, 'shard_0001', id8(0)) },
          false,
          rev,
        ),
      },
      { overrideKey: 'plain' },
    );

  it('shows the second of two saves whose news came while the first was being reloaded', async () => {
    const { store, nb } = await mainShowing();
    expect(shown(store)).toBe('<p>body 0</p>');
    const news = { notebookId: 'NB', noteId: id8(0) };
    // The first save's reload has read its row; its answer is held.
    const first = served.holding().hold('notes_db_load_note_content_rev', 'reply');
    const next = served.holding().hold('notes_db_load_note_content_rev', 'reply');
    await savedInNoteWindow(nb, '<p>body 0 from the de</p>', 30_000_000);
    const one = reloadNoteSavedElsewhere(store, news);
    await first.held;
    // The close's save writes the last keys, and its news comes while the first reload runs.
    await savedInNoteWindow(nb, '<p>body 0 from the desk</p>', 31_000_000);
    const two = reloadNoteSavedElsewhere(store, news);
    // The first reload lands; then whatever reads the second save's row does.
    first.release();
    await settleUntil(() => shown(store) === '<p>body 0 from the de</p>');
    expect(shown(store)).toBe('<p>body 0 from the de</p>');
    await next.held;
    next.release();
    await Promise.all([one, two]);
    expect(shown(store)).toBe('<p>body 0 from the desk</p>');
    expect(store.getState()._getNoteSaveState(id8(0), 'NB')).toBe('saved');
  });
});
