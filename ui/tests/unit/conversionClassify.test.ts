// The conversion's file classification and the destination settings file, as tables.

import { describe, expect, it } from 'vitest';
import {
  classificationIssue,
  classifyNoteFile,
  classifyRootFile,
  isSilentUnknownName,
  UNKNOWN_REASON,
} from '../../storage/conversionClassify';
import { destinationNotebookInfo, type SourceNotebookInfo } from '../../storage/conversionNotebookInfo';

describe('note folder classification', () => {
  it.each([
    ['._data/res_0001/abcdefgh.dat', 'resource', 'transform'],
    ['._data/.resguard.x.dat', 'resguard', 'drop'],
    ['._data/.noteinfo', 'noteinfo', 'transform'],
    ['.noteinfo', 'noteinfo', 'transform'],
    ['._data/res_0002/abcdefgh_th.dat', 'thumbnail', 'regenerate'],
    ['abcdefgh_th.jpg', 'thumbnail', 'regenerate'],
    ['._data/resources.dat.bak', 'data-bak', 'regenerate'],
    ['._data/note.dat.tmp', 'tmp', 'drop'],
    ['._data/Folder A/x.manifest', 'folder-manifest', 'regenerate'],
    ['._data/.content_cache.enc', 'data-content-cache', 'regenerate'],
    ['._data/note.log', 'body', 'transform'],
    ['._data/NOTE.NOTE', 'body', 'transform'],
    ['._data/resources.log', 'resource-list', 'transform'],
    ['._data/ab/abcdefgh.log', 'resource', 'transform'],
    ['._history/20240301T093000.enc', 'history', 'transform'],
    ['._history/conflict_20240301T093000.html', 'history', 'transform'],
    ['._history/backup.html', 'unknown', 'report'],
    ['.vcache/a/b', 'vcache', 'drop'],
    ['resources/Trips/photo.png', 'plain-resource', 'transform'],
    ['images/a.png', 'legacy-images', 'transform'],
    ['._data/.res_shard_v1', 'res-shard-marker', 'regenerate'],
    ['._data/report.docx', 'unknown', 'report'],
    ['thumbs.db', 'unknown', 'report'],
  ])('%s is %s', (path, ruleId, disposition) => {
    expect(classifyNoteFile(path, '.log')).toMatchObject({ relPath: path, ruleId, disposition });
  });

  it('an unknown file gates, names its file and keeps the fail-closed reason; system litter stays silent', () => {
    const doc = classifyNoteFile('._data/report.docx');
    expect(doc.reason).toBe(UNKNOWN_REASON);
    expect(classificationIssue(doc, 'shard_0001/n1/._data/report.docx', 'n1')).toEqual({
      kind: 'unknown-file',
      severity: 'gate',
      target: 'shard_0001/n1/._data/report.docx',
      noteId: 'n1',
      files: [{ relPath: 'shard_0001/n1/._data/report.docx' }],
    });
    expect(
      ['thumbs.db', 'Thumbs.DB', '._data/.DS_Store', 'desktop.ini', '~$report.docx', '.pinindex (1)', '.orderindex.bak (conflict)'].map(
        isSilentUnknownName,
      ),
    ).toEqual([true, true, true, true, true, true, true]);
    expect(['report.docx', '.pinindex1', 'notes (1).db'].map(isSilentUnknownName)).toEqual([false, false, false]);
  });
});

describe('root classification', () => {
  it.each([
    ['notes (1).db', 'unmerged-conflict-db', 'report'],
    ['Notes (Conflicted copy 2024).DB', 'unmerged-conflict-db', 'report'],
    ['notes.db', 'notes-db', 'transform'],
    ['notes.db-wal', 'volatile', 'drop'],
    ['notes.db.clone.tmp.1', 'volatile', 'drop'],
    ['other.db', 'other-db', 'drop'],
    ['.shard_v2', 'shard-v2', 'copyVerbatim'],
    ['.folios.json.migrated', 'legacy-folios', 'drop'],
    ['.notebookinfo', 'notebookinfo', 'transform'],
    ['.notebookinfo.bak', 'index-mirror', 'regenerate'],
    ['.facetindex.bak', 'index-mirror', 'regenerate'],
    ['.kq_prismel_results.dat', 'prismel', 'transform'],
    ['.snapshots/1/notes.db', 'volatile', 'drop'],
    ['.pvheartbeat', 'tmp', 'drop'],
    ['.cache/x', 'cache', 'drop'],
    ['.migrating', 'migrating', 'drop'],
    ['.res_shard_v1', 'mobile-shard-marker', 'regenerate'],
    ['.dropboxignore', 'dropboxignore', 'drop'],
    ['todo.txt', 'unknown', 'report'],
  ])('%s is %s', (path, ruleId, disposition) => {
    expect(classifyRootFile(path)).toMatchObject({ ruleId, disposition });
  });

  it('a conflict copy of the database gates as unmerged', () => {
    expect(classificationIssue(classifyRootFile('notes (1).db'), 'notes (1).db')).toMatchObject({
      kind: 'unmerged-conflict-db',
      severity: 'gate',
    });
  });
});

describe('destination settings file', () => {
  const src = (info: Record<string, unknown> | null, fromBackup = false): SourceNotebookInfo => ({ info, fromBackup });
  const plain = {
    id: 'nbA',
    name: 'Trips',
    emoji: '🧳',
    coverColor: '#112233',
    theme: 'diary',
    lineSpacing: 'tight',
    pinnedNoteIds: ['n1'],
    persistentId: 'p-1',
    noteCount: 7,
    facetDefinitions: [],
    extra: 1,
  };
  const encryption = { kdf: 'argon2id', file_extension: '.log' };

  it.each([
    {
      direction: 'setup' as const,
      info: plain,
      set: {
        id: 'nbB',
        name: '',
        emoji: '',
        coverColor: '#112233',
        theme: 'default',
        encryption,
        mask_name: 'M',
        mask_emoji: '🔒',
        noteCount: 7,
      },
      removeKeys: ['extra', 'facetDefinitions', 'lineSpacing', 'persistentId', 'pinnedNoteIds', 'recovery_key_backup'],
      issues: [{ kind: 'unknown-notebookinfo-key', severity: 'gate', detail: 'extra' }],
    },
    {
      direction: 'rebuild' as const,
      info: { ...plain, noteCount: -1, encryption: { kdf: 'old', future_blob: { nonce: 'a', ciphertext: 'b' } } },
      set: {
        id: 'nbB',
        name: '',
        emoji: '',
        coverColor: '#112233',
        theme: 'default',
        encryption: { future_blob: { nonce: 'c', ciphertext: 'd' }, ...encryption },
        mask_name: 'M',
        mask_emoji: '🔒',
      },
      removeKeys: ['lineSpacing', 'noteCount', 'persistentId', 'pinnedNoteIds', 'recovery_key_backup'],
      issues: [
        { kind: 'unknown-notebookinfo-key', severity: 'info', detail: 'extra' },
        { kind: 'unknown-encrypted-notebookinfo-key', severity: 'gate', detail: 'future_blob' },
      ],
    },
    {
      direction: 'remove' as const,
      info: {
        id: 'nbA',
        name: 'N',
        emoji: 'E',
        coverColor: '#000000',
        theme: 'default',
        lineSpacing: 'tight',
        noteCount: 2.5,
        encryption: {},
        mask_name: 'x',
        extra: 1,
      },
      set: { id: 'nbB', name: 'N', emoji: 'E', coverColor: '#000000', theme: 'default', lineSpacing: 'tight' },
      removeKeys: ['encryption', 'mask_emoji', 'mask_name', 'noteCount', 'persistentId', 'pinnedNoteIds', 'recovery_key_backup'],
      issues: [{ kind: 'unknown-notebookinfo-key', severity: 'info', detail: 'extra' }],
    },
  ])('$direction', ({ direction, info, set, removeKeys, issues }) => {
    const out = destinationNotebookInfo({
      direction,
      source: src(info),
      destinationId: 'nbB',
      encryption,
      carriedEncryption: { future_blob: { nonce: 'c', ciphertext: 'd' } },
      maskName: 'M',
      maskEmoji: '🔒',
    });
    expect(out.set).toEqual(set);
    expect(out.removeKeys).toEqual(removeKeys);
    expect(out.issues).toEqual(issues.map((i) => ({ target: '.notebookinfo', ...i })));
  });

  it('a setup from the backup is blocked; wrongly typed keys gate as <key>#type', () => {
    const fromBak = destinationNotebookInfo({ direction: 'setup', source: src({ id: 'a' }, true), destinationId: 'b', encryption });
    expect(fromBak.issues).toEqual([{ kind: 'notebookinfo-unreadable', severity: 'gate', target: '.notebookinfo', detail: 'fromBackup' }]);
    const typed = destinationNotebookInfo({
      direction: 'remove',
      source: src({ name: 1, pinnedNoteIds: ['a', 2], persistentId: null }),
      destinationId: 'b',
    });
    expect(typed.issues.map((i) => i.detail)).toEqual(['name#type', 'persistentId#type', 'pinnedNoteIds#type']);
  });
});
