// The back end's record tests compare its writers' output with the files in
// records/tests/golden/. Each record there is read against the key list of its type in
// client/recordFields.ts: a key the back end writes that the type lacks, or a key the type
// requires that the back end leaves out, fails here.

import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { recordShapes as S, type RecordShape, type Shape } from '../../client/recordFields';
import type { BackendEventName } from '../../client/events';

const GOLDEN = fileURLToPath(new URL('../../../records/tests/golden/', import.meta.url));

/** The record type of each line of a golden file (null: a bare value, no record). */
const LINES: Record<string, (Shape | null)[]> = {
  'note_meta.json': [S.NoteMeta],
  'conflict_scan_result.json': [S.ConflictScanResult],
  'created_notebook_key.json': [S.CreatedNotebookKey],
  'drive_records.txt': [S.MountResult, S.DrainResult, S.DrainResult, S.NewFileInfo, S.RenameEvent, S.HeldEventsSeal],
  'folio_records.txt': [
    S.FolioRow,
    S.FacetDefinitionRow,
    S.NoteLinkRow,
    S.BacklinkRow,
    S.CustomOrderRank,
    S.DiaryCalendarMetaRow,
    S.DiaryCalendarMetaSinceRow,
    S.DiaryCalendarMetaSinceRow,
  ],
  'index_read_results.txt': [
    S.IndexFileReadResult,
    S.IndexFileReadResult,
    S.VaultPrefsReadResult,
    S.VaultPrefsReadResult,
    S.VaultPrefsReadResult,
  ],
  'lifecycle_records.txt': [
    S.ExcludedNoteRow,
    S.LiveSnapshot,
    S.LiveSnapshot,
    S.HeaderVersionEntry,
    S.RecoveryBodyProbe,
    S.RecoveryBodyProbe,
    S.SnapshotCreateResult,
    null,
    null,
  ],
  'note_updates.txt': [
    S.SaveIfBaseResult,
    S.SaveIfBaseResult,
    S.ContentAndCacheUpdateResult,
    S.BulkInsertEncryptedResult,
    S.DecryptedBytes,
    null,
  ],
  'oplog.json': [S.OpLogFile],
  'preserve_records.txt': [
    S.PreserveSessionBeginResult,
    S.StagingMarkResult,
    S.StagingDecryptVerifyStats,
    S.PreserveFinalizeResult,
    S.PreserveHoldStatus,
    S.CloneBeginResult,
    S.CloneApplyResult,
    S.DbInspectReport,
    S.DbInspectReport,
    S.SchemaInfo,
  ],
  pvheartbeat: [S.HeartbeatFile],
  'resource_records.txt': [
    S.ScanResourcesResult,
    S.ScanDataDirDeepResult,
    S.FolderStructureEntry,
    S.RescueNoteWriteResult,
    S.NoteCacheReadResult,
    S.PlainNoteReadResult,
    S.EncryptedNoteReadResult,
    S.ResourceV2Header,
    S.ResourceV2Header,
    S.ResourceV2Header,
    S.MirrorDecryptResult,
    null,
  ],
};

/** events.txt: one "<event> <payload>" line each; text payloads are not records. */
const EVENTS: Partial<Record<BackendEventName, Shape | 'text'>> = {
  batch_copy_progress: S.ProgressPayload,
  batch_encrypt_chunk_progress: S.ChunkProgressPayload,
  folder_scan_progress: S.FolderScanProgressPayload,
  'preserve-finalize-waiting': S.FinalizeWaitingPayload,
  'preserve-hold-request': S.PreserveHoldStatus,
  'preserve-hold-release': 'text',
  'notes-db-recovery-ended': 'text',
  'notebook-key-revoked': S.NotebookIdPayload,
  'resource-encrypt-error': S.ResourceEncryptErrorPayload,
};

const isTagged = (s: Shape): s is Exclude<Shape, RecordShape> => 'tag' in s;

/** What differs between a value the back end wrote and the type's key list, as "path: problem" lines. */
function mismatches(value: unknown, shape: Shape, path: string): string[] {
  if (Array.isArray(value)) return value.flatMap((v, i) => mismatches(v, shape, `${path}[${i}]`));
  if (value === null || typeof value !== 'object') return [`${path}: ${JSON.stringify(value)} where a record belongs`];
  const rec = value as Record<string, unknown>;
  let own: RecordShape;
  if (isTagged(shape)) {
    const variant = shape.variants[String(rec[shape.tag])];
    if (!variant) return [`${path}: ${shape.tag} ${JSON.stringify(rec[shape.tag])} is no variant of the type`];
    own = variant;
  } else {
    own = shape;
  }
  const out: string[] = [];
  for (const key of Object.keys(rec)) if (!(key in own.fields)) out.push(`${path}.${key}: written by the back end, missing in the type`);
  for (const [key, kind] of Object.entries(own.fields))
    if (kind === 'required' && !(key in rec)) out.push(`${path}.${key}: required by the type, left out by the back end`);
  for (const [key, inner] of Object.entries(own.nested)) {
    const v = rec[key];
    if (v !== null && v !== undefined) out.push(...mismatches(v, typeof inner === 'function' ? inner() : inner, `${path}.${key}`));
  }
  return out;
}

const goldenText = (name: string) => readFileSync(GOLDEN + name, 'utf8');
const recordLines = (name: string) =>
  name.endsWith('.json') || name === 'pvheartbeat' ? [goldenText(name)] : goldenText(name).replace(/\n$/, '').split('\n');

describe('the TypeScript record types against the back end golden records', () => {
  it('every golden file has its line table here', () => {
    expect(readdirSync(GOLDEN).sort()).toEqual([...Object.keys(LINES), 'events.txt'].sort());
  });

  it.each(Object.entries(LINES))('%s', (name, shapes) => {
    const lines = recordLines(name);
    expect(lines).toHaveLength(shapes.length);
    const problems = lines.flatMap((line, i) => {
      const shape = shapes[i];
      return shape ? mismatches(JSON.parse(line), shape, `line ${i + 1}`) : [];
    });
    expect(problems).toEqual([]);
  });

  it('events.txt', () => {
    const problems = recordLines('events.txt').flatMap((line, i) => {
      if (line.startsWith('{')) return mismatches(JSON.parse(line), S.ResourceEncryptErrorSealed, `line ${i + 1}`);
      const space = line.indexOf(' ');
      const shape = EVENTS[line.slice(0, space) as BackendEventName];
      if (shape === undefined) return [`line ${i + 1}: event ${line.slice(0, space)} has no payload type`];
      const payload: unknown = JSON.parse(line.slice(space + 1));
      if (shape === 'text') return typeof payload === 'string' ? [] : [`line ${i + 1}: a text payload expected`];
      return mismatches(payload, shape, `line ${i + 1}`);
    });
    expect(problems).toEqual([]);
  });

  it('a key the type lacks, or a required key left out, is reported with its place', () => {
    const written = {
      new_files: [],
      rename_events: [
        { seq: 1, type: 'FolderDeleted', virtual_path: '/a', extra: 1 },
        { seq: 2, type: 'Gone' },
      ],
      more: true,
    };
    expect(mismatches(written, S.DrainResult, 'r')).toEqual([
      'r.more: written by the back end, missing in the type',
      'r.rename_events[0].extra: written by the back end, missing in the type',
      'r.rename_events[1]: type "Gone" is no variant of the type',
    ]);
    expect(mismatches({ nonce: '00' }, S.EncryptedBlob, 'b')).toEqual(['b.ciphertext: required by the type, left out by the back end']);
  });
});
