// The issues the source database's probe raises before a conversion.

import { describe, expect, it } from 'vitest';
import type { DbInspectReport } from '../../client/records';
import { preflightIssues } from '../../storage/conversionPreflight';

const col = (name: string) => ({ name, type: 'TEXT', notNull: false, defaultValue: null, pk: 0 });
const probe = (over: Partial<DbInspectReport> = {}): DbInspectReport => ({
  schema: {
    userVersion: 18,
    tables: [
      { name: 'notes', columns: [col('id'), col('content')] },
      { name: 'meta', columns: [col('key'), col('value')] },
    ],
  },
  digest: 'd',
  row_counts: {},
  trashed_note_count: 0,
  trashedOriginLinkCount: 0,
  resScopeOrderCount: 0,
  metaKeys: ['schema_version'],
  unknownEncryptedColumns: [],
  ...over,
});

describe('preflight issues of the probe', () => {
  it('a clean probe raises nothing', () => {
    expect(preflightIssues('setup', probe())).toEqual([]);
  });

  it.each([
    [
      'setup',
      probe({ schema: { userVersion: 19, tables: [] } }),
      [{ kind: 'source-future-schema', severity: 'gate', target: 'notes.db', detail: 'userVersion=19' }],
    ],
    ['remove', probe({ schema: { userVersion: 19, tables: [] } }), []],
    [
      'setup',
      probe({
        schema: {
          userVersion: 18,
          tables: [
            { name: 'notes', columns: [col('id'), col('mood'), col('encrypted_mood_nonce')] },
            { name: 'extras', columns: [] },
            { name: 'note_links', columns: [col('anything')] },
          ],
        },
      }),
      [
        { kind: 'unknown-column', severity: 'info', target: 'notes.mood' },
        { kind: 'unknown-table', severity: 'info', target: 'extras' },
      ],
    ],
    [
      'setup',
      probe({
        unknownEncryptedColumns: [
          { table: 'notes', stem: 'mood', nonNullCells: 3 },
          { table: 'folios', stem: 'name', nonNullCells: 1 },
        ],
      }),
      [{ kind: 'unknown-encrypted-column', severity: 'info', target: 'notes.mood', detail: 'nonNullCells=3' }],
    ],
    [
      'rebuild',
      probe({ unknownEncryptedColumns: [{ table: 'notes', stem: 'mood', nonNullCells: 3 }] }),
      [{ kind: 'unknown-encrypted-column', severity: 'gate', target: 'notes.mood', detail: 'nonNullCells=3' }],
    ],
    [
      'remove',
      probe({
        trashed_note_count: 2,
        resScopeOrderCount: 4,
        row_counts: { migration_excluded_notes: 1 },
        metaKeys: ['schema_version', 'migration_status', 'x_future'],
      }),
      [
        { kind: 'trashed-note-not-carried', severity: 'info', target: 'notes', detail: 'count=2' },
        { kind: 'res-order-dropped', severity: 'info', target: 'note_custom_order', detail: 'count=4' },
        { kind: 'excluded-note', severity: 'gate', target: 'migration_excluded_notes', detail: 'count=1' },
        { kind: 'unknown-meta-key', severity: 'info', target: 'meta.x_future' },
      ],
    ],
  ] as const)('%s: %#', (direction, p, issues) => {
    expect(preflightIssues(direction, p)).toEqual(issues);
  });
});
