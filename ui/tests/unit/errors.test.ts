import { describe, expect, it } from 'vitest';
import {
  NoteScopeAbortedError,
  NoteinfoReadError,
  NotebookRootMissingError,
  classifyNotebookRootError,
  formatOperationError,
  isDbNotOpenError,
  isNotesDbReadOnlyError,
  isSqliteMalformedError,
  mapOpenRefusal,
  relativePathUnderRoot,
  schemaUnreadableVersion,
  splitSafeRelativePath,
} from '../../client/errors';

describe('error vocabulary', () => {
  it('classifies root states by exact code or code followed by ":"', () => {
    const cases: [unknown, ReturnType<typeof classifyNotebookRootError>][] = [
      ['notes_db_missing', 'missing'],
      ['notes_db_missing: detail', 'missing'],
      ['notes_db_missingX', null],
      ['notebook_root_unverified:notes-db-absent', 'missing'],
      ['notebook_root_unverified:exists-failed', 'unverified'],
      ['restoreNoteFromTrash: DB再登録に失敗したためゴミ箱へ復帰しました: notes_db_missing', 'missing'],
      ['restoreNoteFromTrash: 復元に失敗しました: notes_db_missing', null],
      [new NotebookRootMissingError('/r'), 'missing'],
      [new Error('notes_db_root_unverified'), 'unverified'],
      ['something else', null],
    ];
    for (const [err, want] of cases) expect(classifyNotebookRootError(err), String(err)).toBe(want);
  });

  it('open refusals map only on an exact match', () => {
    const withDetail = 'notes_db_missing: gone';
    expect(mapOpenRefusal('/nb', withDetail)).toBe(withDetail);
    expect(classifyNotebookRootError(withDetail)).toBe('missing');
    expect(mapOpenRefusal('/nb', 'notes_db_root_not_writable')).toBeInstanceOf(NotebookRootMissingError);
  });

  it('tells damage from read-only and unreadable schemas', () => {
    const damage: [string, boolean][] = [
      ['database disk image is malformed', true],
      ['open /vault/nb/notes.db: database disk image is malformed', true],
      ['file is not a database', true],
      ['load failed: file is encrypted or is not a database', true],
      ['malformed database schema (notes) - near "x"', true],
      ['notes_db_schema_unreadable: not a database', false],
      ['Attempt To Write A Readonly Database: not a database', false],
      // A vault folder named after the words is a name, not damage.
      ['open /vault/malformed/notes.db: unable to open database file', false],
      ['open /vault/database disk image is malformed/notes.db: disk I/O error', false],
      ['no such folder "database disk image is malformed"', false],
      ['malformed', false],
    ];
    for (const [text, want] of damage) expect(isSqliteMalformedError(text), text).toBe(want);
    expect(isNotesDbReadOnlyError(new Error('x notes_db_read_only_future'))).toBe(true);
    expect(schemaUnreadableVersion('notes_db_schema_unreadable:-3')).toBe(-3);
    expect(isDbNotOpenError('DB not open')).toBe(true);
    expect(isDbNotOpenError(new Error('DB not open'))).toBe(true);
    expect(isDbNotOpenError('DB not open yet')).toBe(false);
  });

  it('formats operation failures', () => {
    const p = 'ノートの保存に失敗しました';
    expect(formatOperationError('notes_db_missing', p, 'FOLDER')).toBe(`${p}: FOLDER`);
    expect(formatOperationError('notes_db_root_unverified', p, 'FOLDER')).toBe(p);
    expect(formatOperationError('notes_db_no_ckpt_on_close_unavailable: x', p, 'FOLDER')).toBe(p);
    expect(formatOperationError(new NoteScopeAbortedError('ambiguous_notebook', 'n', 'b'), p, '')).toBe(
      `${p}: 同じIDのノートが複数のブックに存在するため中止しました`,
    );
    expect(formatOperationError(new NoteinfoReadError('note_folder_missing'), p, '')).toBe(
      `${p}: 対象のノートが指定のブック内に見つかりません`,
    );
    expect(new NoteinfoReadError('base_unavailable').message).toBe('noteinfo_read_aborted: base unavailable');
    expect(formatOperationError(new Error('boom'), p, '')).toBe(`${p}: boom`);
  });

  it('accepts only safe relative paths below a root', () => {
    // A backslash is part of a Linux name; case is never folded.
    expect(splitSafeRelativePath('a\\b/c/')).toEqual(['a\\b', 'c']);
    for (const bad of ['/a', 'C:x', 'a/../b', 'a/./b', 'a//b', 'a:b', 'a.', 'a ', 'a\0b'])
      expect(splitSafeRelativePath(bad), bad).toBeNull();
    const under: [string, string, string | null][] = [
      ['/Vault/Book/', '/Vault/Book', ''],
      ['/Vault/Book', '/Vault/Book/Sub/Dir/', 'Sub/Dir'],
      ['/Vault/Book', '/vault/book', null],
      ['/Vault/Book', '/Vault/Book/a\\b', 'a\\b'],
      ['/Vault\\Book', '/Vault/Book/x', null],
      ['/Vault/Book', '/Vault/BookX/a', null],
      ['/Vault/Book', '/Vault/Book/../x', null],
      ['/', '/etc', 'etc'],
    ];
    for (const [root, path, want] of under) expect(relativePathUnderRoot(root, path), `${root} ${path}`).toBe(want);
  });
});
