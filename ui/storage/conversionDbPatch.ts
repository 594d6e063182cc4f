// The database patch of a conversion: the source's `notes.db` is cloned by the back end and
// these operations turn the clone into the destination's database. One rule table per table
// and column decides, per direction, what is kept, nulled, remapped or taken from the writer;
// nothing is produced for a table or column the source database does not have.

import type { DbInspectReport, DbPatchOp } from '../client/records';
import type { PreservationDirection } from './conversionIssues';

/** What the writer recorded for one note. */
export interface WrittenNoteRecord {
  noteId: string;
  content: string;
  /** JSON text of the destination's resource list (null for a plain destination). */
  encryptedResources: string | null;
  encryptedResourceFolders: string | null;
  /** Source resource id to destination resource id, for the resources carried. */
  resourceIdMap: Record<string, string>;
  /** The source row's thumbnail columns. */
  thumbnail?: { src: string | null; resourceId: string | null; mime: string | null; explicit: unknown };
  /** "setup": the carried resource the plain thumbnail source named, with its MIME type. */
  setupThumbnail?: { resourceId: string; mime: string } | null;
}

export interface FolioPatch {
  id: string;
  set: Record<string, unknown>;
}

export interface DbPatchInput {
  direction: PreservationDirection;
  probe: Pick<DbInspectReport, 'schema' | 'metaKeys'>;
  sourceId: string;
  destinationId: string;
  sourcePath: string;
  destinationPath: string;
  notes: readonly WrittenNoteRecord[];
  folioPatches: readonly FolioPatch[];
}

/** Every column of each table this program knows; any other is reported by the preflight. */
export const KNOWN_COLUMNS: Record<string, readonly string[]> = {
  notes: [
    'id',
    'title',
    'content',
    'tags',
    'theme',
    'is_pinned',
    'folio_id',
    'sort_order',
    'created_at',
    'updated_at',
    'preview',
    'member_folio_ids',
    'line_spacing',
    'is_liked',
    'is_bookmarked',
    'label_ids',
    'facet_values',
    'diary_pinned_at',
    'scheduled_at',
    'shard_num',
    'trashed_at',
    'encrypted_resources',
    'encrypted_resource_folders',
    'thumbnail_src',
    'thumbnail_resource_id',
    'thumbnail_mime',
    'thumbnail_explicit',
    'noteinfo_backfilled',
  ],
  folios: [
    'id',
    'notebook_id',
    'name',
    'emoji',
    'encrypted_name_nonce',
    'encrypted_name_ciphertext',
    'encrypted_emoji_nonce',
    'encrypted_emoji_ciphertext',
    'parent_id',
    'color',
    'pinned_note_ids',
    'sort_order',
    'created_at',
    'updated_at',
    'view_mode',
    'sort_mode',
    'trashed_at',
  ],
  facet_definitions: ['id', 'notebook_id', 'name', 'options', 'sort_order', 'created_at', 'updated_at'],
  note_custom_order: ['scope', 'note_id', 'sort_order'],
  migration_excluded_notes: ['note_id', 'note_path', 'kind', 'message', 'detected_at'],
  note_links: [],
  diary_labels: [],
  meta: ['key', 'value'],
};

const THUMBNAIL_COLUMNS = ['thumbnail_src', 'thumbnail_resource_id', 'thumbnail_mime', 'thumbnail_explicit'] as const;
export const KEPT_META_KEYS = ['schema_version', 'active_shard_num', 'view_settings_migrated'];
export const META_DELETED = ['resource_folder_dedup_done', 'preservation_source_v1'];

/** The written forms of a notebook path that other rows may hold as a prefix. */
export function pathPrefixForms(path: string): string[] {
  const slash = path.replace(/\\/g, '/').replace(/\/+$/, '');
  const back = slash.replace(/\//g, '\\');
  return [...new Set([`${slash}/`, `${back}\\`])];
}

/** The operations that make the cloned source database the destination's. */
export function buildDbPatch(input: DbPatchInput): DbPatchOp[] {
  const { direction, sourceId, destinationId } = input;
  const columns = new Map(input.probe.schema.tables.map((t) => [t.name, new Set(t.columns.map((c) => c.name))]));
  const has = (table: string, column?: string) => columns.has(table) && (column === undefined || columns.get(table)!.has(column));
  const ops: DbPatchOp[] = [];

  if (has('notes')) {
    if (has('notes', 'trashed_at')) ops.push({ kind: 'PurgeTrashedNotes' });
    if (direction !== 'rebuild')
      for (const column of THUMBNAIL_COLUMNS)
        if (has('notes', column)) ops.push({ kind: 'SetColumnAll', table: 'notes', column, value: null });
    if (has('notes', 'noteinfo_backfilled')) ops.push({ kind: 'SetColumnAll', table: 'notes', column: 'noteinfo_backfilled', value: 2 });
    for (const note of input.notes) {
      const cells: [string, unknown][] = [
        ['content', note.content],
        ['encrypted_resources', note.encryptedResources],
        ['encrypted_resource_folders', note.encryptedResourceFolders],
      ];
      for (const [column, value] of cells)
        if (has('notes', column)) ops.push({ kind: 'UpdateCell', table: 'notes', keyColumn: 'id', keyValue: note.noteId, column, value });
      const thumb = thumbnailRow(direction, note);
      const set = Object.fromEntries(Object.entries(thumb ?? {}).filter(([c]) => has('notes', c)));
      if (thumb && Object.keys(set).length > 0)
        ops.push({ kind: 'UpdateRow', table: 'notes', keyColumn: 'id', keyValue: note.noteId, set });
    }
  }
  if (has('folios', 'notebook_id'))
    ops.push({ kind: 'RemapValues', table: 'folios', column: 'notebook_id', map: { [sourceId]: destinationId } });
  if (has('folios')) for (const p of input.folioPatches) ops.push({ kind: 'PatchFolio', id: p.id, set: p.set });
  if (has('facet_definitions', 'notebook_id'))
    ops.push({ kind: 'RemapValues', table: 'facet_definitions', column: 'notebook_id', map: { [sourceId]: destinationId } });
  if (has('note_custom_order', 'scope')) {
    ops.push({ kind: 'RemapPrefix', table: 'note_custom_order', column: 'scope', from: 'res:', to: '', op: 'delete' });
    ops.push({ kind: 'RemapValues', table: 'note_custom_order', column: 'scope', map: { [`nb:${sourceId}`]: `nb:${destinationId}` } });
  }
  if (has('migration_excluded_notes', 'note_path')) {
    const to = pathPrefixForms(input.destinationPath);
    pathPrefixForms(input.sourcePath).forEach((from, i) =>
      ops.push({ kind: 'RemapPrefix', table: 'migration_excluded_notes', column: 'note_path', from, to: to[i] ?? to[0], op: 'replace' }),
    );
  }
  if (has('meta', 'key')) {
    if (has('meta', 'value')) ops.push({ kind: 'UpsertRow', table: 'meta', values: { key: 'migration_status', value: 'complete' } });
    ops.push({ kind: 'DeleteRows', table: 'meta', column: 'key', values: [...META_DELETED] });
  }
  return ops;
}

function thumbnailRow(direction: PreservationDirection, note: WrittenNoteRecord): Record<string, unknown> | null {
  if (direction === 'rebuild') {
    const old = note.thumbnail?.resourceId;
    if (!note.thumbnail) return null;
    const carried = old ? note.resourceIdMap[old] : undefined;
    return carried
      ? { thumbnail_resource_id: carried, thumbnail_src: null }
      : { thumbnail_src: null, thumbnail_resource_id: null, thumbnail_mime: null, thumbnail_explicit: null };
  }
  if (direction === 'setup' && note.setupThumbnail) {
    return {
      thumbnail_resource_id: note.setupThumbnail.resourceId,
      thumbnail_mime: note.setupThumbnail.mime,
      thumbnail_explicit: 1,
      thumbnail_src: null,
    };
  }
  return null;
}
