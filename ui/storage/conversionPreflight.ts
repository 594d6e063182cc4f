// What the probe of the source database tells a conversion before it starts: a schema too new
// to set up, tables, columns and meta keys this program does not know, column ciphertexts it
// cannot carry, and rows the destination will lose.

import type { DbInspectReport } from '../client/records';
import { KEPT_META_KEYS, KNOWN_COLUMNS, META_DELETED } from './conversionDbPatch';
import { gateIssue, infoIssue, type PreservationDirection, type PreservationIssue } from './conversionIssues';

export const NEWEST_SETUP_SCHEMA = 18;

export const KNOWN_META_KEYS = new Set([
  ...KEPT_META_KEYS,
  ...META_DELETED,
  'migration_status',
  'default_view_mode',
  'default_view_mode_updated_at',
  'default_sort_mode',
  'default_sort_mode_updated_at',
]);

/** Column ciphertexts (encrypted_<stem>_nonce / _ciphertext) the conversion knows how to carry. */
export const KNOWN_ENCRYPTED_COLUMN_STEMS = new Set(['folios.name', 'folios.emoji']);

const COLUMN_CIPHERTEXT = /^encrypted_.+_(nonce|ciphertext)$/;

/** The probe's issues, in a fixed order. */
export function preflightIssues(direction: PreservationDirection, probe: DbInspectReport): PreservationIssue[] {
  const out: PreservationIssue[] = [];
  const v = probe.schema.userVersion;
  if (direction === 'setup' && v > NEWEST_SETUP_SCHEMA)
    out.push(gateIssue('source-future-schema', 'notes.db', { detail: `userVersion=${v}` }));
  for (const t of probe.schema.tables) {
    const known = KNOWN_COLUMNS[t.name];
    if (!known) {
      out.push(infoIssue('unknown-table', t.name));
      continue;
    }
    // Tables the rules keep whole list no columns: any column of theirs is carried as it is.
    if (known.length === 0) continue;
    for (const c of t.columns)
      if (!known.includes(c.name) && !COLUMN_CIPHERTEXT.test(c.name)) out.push(infoIssue('unknown-column', `${t.name}.${c.name}`));
  }
  for (const u of probe.unknownEncryptedColumns) {
    if (KNOWN_ENCRYPTED_COLUMN_STEMS.has(`${u.table}.${u.stem}`)) continue;
    out.push(
      (direction === 'setup' ? infoIssue : gateIssue)('unknown-encrypted-column', `${u.table}.${u.stem}`, {
        detail: `nonNullCells=${u.nonNullCells}`,
      }),
    );
  }
  if (probe.trashed_note_count > 0)
    out.push(infoIssue('trashed-note-not-carried', 'notes', { detail: `count=${probe.trashed_note_count}` }));
  if (probe.resScopeOrderCount > 0)
    out.push(infoIssue('res-order-dropped', 'note_custom_order', { detail: `count=${probe.resScopeOrderCount}` }));
  const excluded = probe.row_counts.migration_excluded_notes ?? 0;
  if (excluded > 0) out.push(gateIssue('excluded-note', 'migration_excluded_notes', { detail: `count=${excluded}` }));
  for (const key of probe.metaKeys) if (!KNOWN_META_KEYS.has(key)) out.push(infoIssue('unknown-meta-key', `meta.${key}`));
  return out;
}
