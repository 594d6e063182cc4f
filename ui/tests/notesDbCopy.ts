// A copy of a notebook's notes.db alone, as a sync client or a backup takes it, read by a
// fresh program: which notes it holds.

import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServe } from './serveHost';

/** A note row as notes_db_upsert_note takes it. */
export const noteRow = (id: string) => ({
  id,
  title: id,
  content: '<p>x</p>',
  tags: '[]',
  theme: 'default',
  is_pinned: false,
  created_at: 1,
  updated_at: 2,
});

/** The notes a copy of `notesDb` alone holds, as a fresh program reads them. */
export async function notesInCopy(notesDb: string, ids: string[]): Promise<Record<string, boolean>> {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-copy-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    const nb = join(root, 'nb');
    mkdirSync(nb);
    writeFileSync(join(nb, '.notebookinfo'), '{}');
    copyFileSync(notesDb, join(nb, 'notes.db'));
    const page = await host.connect('/');
    await page.invoke('notes_db_open', { notebookPath: nb });
    const found: Record<string, boolean> = {};
    for (const noteId of ids) found[noteId] = (await page.invoke('notes_db_load_note_meta', { notebookPath: nb, noteId })) !== null;
    return found;
  } finally {
    await host.stop();
    rmSync(root, { recursive: true, force: true });
  }
}
