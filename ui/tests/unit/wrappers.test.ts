import { afterEach, describe, expect, it } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import { COMMANDS } from '../../client/commandTable';
import * as commands from '../../client/commands';
import * as wrappers from '../../client/commandWrappers';
import { NotebookRootUnverifiedError } from '../../client/errors';
import { recordCalls } from './recordingBridge';

afterEach(() => setBridge(null));

const camel = (n: string) => n.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
const RENAMED: Record<string, string[]> = {
  notes_db_open: ['notesDbOpen', 'notesDbOpenForNotebook'],
  notes_db_count_notes: ['notesDbCountNotes', 'notesDbCountNotesForNotebook'],
  notes_db_bulk_update_noteinfo_backfilled: ['notesDbBulkMarkNoteinfoBackfilled'],
  notebookinfo_create_new: ['notebookInfoCreateNew'],
  oplog_append: [],
  oplog_clear: [],
  oplog_get_enabled: [],
  oplog_get_entries: [],
  oplog_set_enabled: [],
};

describe('wrapper layer', () => {
  it('has a wrapper under its name for every command of the table', () => {
    const exported = { ...commands, ...wrappers } as Record<string, unknown>;
    const names = Object.keys(COMMANDS);
    expect(new Set(names).size).toBe(names.length);
    const missing = names.filter((n) => !(RENAMED[n] ?? [camel(n)]).every((w) => typeof exported[w] === 'function'));
    expect(missing).toEqual([]);
  });

  it('sends the documented defaults', async () => {
    const calls = recordCalls(({ cmd }) => (cmd === 'notes_db_reorder_folios' ? ['x'] : null));
    await wrappers.notesDbLoadAllMeta('/nb');
    await wrappers.notesDbUpdateThumbnail('/nb', 'n1', { thumbExplicit: false });
    await wrappers.notesDbUpdateThumbnail('/nb', 'n1', {});
    expect(await wrappers.notesDbReorderFolios('/nb', [])).toEqual([]);
    expect(await wrappers.notesDbUpdateFolioValueColumns('/nb', 'f', [])).toBe(0);
    await wrappers.notesDbBulkMarkNoteinfoBackfilled('/nb', []);
    await wrappers.notesDbUpdateFolioValueColumns('/nb', 'f', [{ column: 'c1' }]);
    await wrappers.notesDbOpen('/nb');
    await wrappers.notesDbOpenForNotebook('/nb', 'id1', { allowCreate: true });
    await wrappers.notesDbPreservationProbe({ notebook_path: '/t', notebook_id: 'id1', encrypted: true });
    expect(calls).toEqual([
      {
        cmd: 'notes_db_load_all_meta',
        args: { notebookPath: '/nb', limit: null, offset: null, deriveThumbnails: false, orderBy: null, ids: null },
      },
      {
        cmd: 'notes_db_update_thumbnail',
        args: {
          notebookPath: '/nb',
          noteId: 'n1',
          thumbnailSrc: null,
          thumbnailResourceId: null,
          thumbnailMime: null,
          clearThumbSrc: null,
          clearThumbResource: null,
          thumbnailExplicit: 0,
        },
      },
      {
        cmd: 'notes_db_update_thumbnail',
        args: {
          notebookPath: '/nb',
          noteId: 'n1',
          thumbnailSrc: null,
          thumbnailResourceId: null,
          thumbnailMime: null,
          clearThumbSrc: null,
          clearThumbResource: null,
          thumbnailExplicit: null,
        },
      },
      {
        cmd: 'notes_db_update_folio_value_columns',
        args: { notebookPath: '/nb', folioId: 'f', updates: [{ column: 'c1', value_text: null, value_int: null, is_int: false }] },
      },
      { cmd: 'notes_db_open', args: { notebookPath: '/nb' } },
      { cmd: 'notes_db_open', args: { notebookPath: '/nb', notebookId: 'id1', allowCreate: true } },
      { cmd: 'notes_db_preservation_probe', args: { target: { notebook_path: '/t', notebook_id: 'id1', encrypted: true }, dbFile: null } },
    ]);
  });

  it('refuses keyed calls without a notebook id before calling', async () => {
    const calls = recordCalls();
    await expect(wrappers.notesDbBulkInsertEncryptedNotes('/nb', ['a'], null)).rejects.toThrow('notebook_key_unresolved');
    await expect(wrappers.notesDbLoadExcludedNotes('/nb', { notebookId: '' })).rejects.toThrow('notebook_key_unresolved');
    expect(await wrappers.notesDbUpsertExcludedNotes('/nb', [], 'plain')).toBeNull();
    expect(calls).toEqual([]);
  });

  it('maps exact open refusals to root errors and reads results', async () => {
    recordCalls(({ cmd }) =>
      cmd === 'notes_db_open' ? new Error('notes_db_missing') : cmd === 'notes_db_adopt_conflict_content_if_base' ? 'conflict' : 7,
    );
    const err = await wrappers.notesDbOpen('/nb').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(NotebookRootUnverifiedError);
    expect((err as NotebookRootUnverifiedError).reason).toBe('notes-db-absent');
    expect(await wrappers.notesDbUpdateUpdatedAt('/nb', 'n', 5)).toBe(7);
    const rec = {
      noteId: 'n',
      title: 't',
      content: 'c',
      updatedAt: 1,
      encryptedResources: null,
      encryptedResourceFolders: null,
      expect: {},
    };
    expect(await wrappers.notesDbAdoptConflictContentIfBase('/nb', rec)).toBe('other');
  });

  it('delivers finalize-waiting payloads of the given session only, with missing numbers as 0', async () => {
    let deliver: (p: unknown) => void = () => undefined;
    const bridge: HostBridge = {
      invoke: async () => null,
      listen: async (_e, h) => ((deliver = h), () => undefined),
      emit: async () => undefined,
    };
    setBridge(bridge);
    const got: unknown[] = [];
    await wrappers.listenPreserveFinalizeWaiting('s1', (p) => got.push(p));
    deliver({ sessionId: 's2', elapsedMs: 1, limitMs: 2 });
    deliver({ sessionId: 's1', elapsedMs: 10 });
    deliver({ sessionId: 's1', elapsedMs: Number.NaN, limitMs: 5 });
    expect(got).toEqual([
      { sessionId: 's1', elapsedMs: 10, limitMs: 0 },
      { sessionId: 's1', elapsedMs: 0, limitMs: 5 },
    ]);
  });
});
