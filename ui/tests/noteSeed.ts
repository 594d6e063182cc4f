// A notebook folder with `n` notes written through the back end: note i is created at
// 1,000 s + i s and updated in the reverse order, so that pages by update time and
// orders by creation time differ.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { call } from '../client/invoke';
import type { NoteRow } from '../client/records';

export const id8 = (i: number) => `n${String(i).padStart(7, '0')}`;

export interface SeedOptions {
  theme?: string;
  title?: (i: number) => string;
  content?: (i: number) => string;
  tags?: (i: number) => string[];
}

export async function seedNotebook(nb: string, n: number, o: SeedOptions = {}): Promise<string> {
  mkdirSync(nb, { recursive: true });
  writeFileSync(join(nb, '.notebookinfo'), '{}');
  await call('notes_db_open', { notebookPath: nb, allowCreate: true });
  const rows: NoteRow[] = Array.from({ length: n }, (_, i) => ({
    id: id8(i),
    title: o.title?.(i) ?? `Note ${i}`,
    content: o.content?.(i) ?? `<p>body ${i}</p>`,
    preview: `preview ${i}`,
    tags: JSON.stringify(o.tags?.(i) ?? []),
    theme: o.theme ?? '',
    is_pinned: false,
    folio_id: null,
    sort_order: null,
    thumbnail_src: null,
    created_at: 1_000_000 + i * 1000,
    updated_at: 9_000_000 - i * 1000,
  }));
  for (let i = 0; i < rows.length; i += 500) await call('notes_db_bulk_insert', { notebookPath: nb, rows: rows.slice(i, i + 500) });
  return nb;
}

/** The database row of a note just made (as `createNote` answers it), with its title and body. */
export const madeNoteRow = (
  made: { id: string; shardNum: number },
  row: { created_at: number; updated_at: number },
  title: string,
  content: string,
) => ({
  id: made.id,
  title,
  content,
  tags: '[]',
  theme: 'default',
  is_pinned: false,
  folio_id: null,
  sort_order: null,
  thumbnail_src: null,
  created_at: row.created_at,
  updated_at: row.updated_at,
  shard_num: made.shardNum,
});
