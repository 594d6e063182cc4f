import { describe, expect, it } from 'vitest';
import { maskTrashItemsForLockedNotebooks, type TrashItem } from '../../organise/trashStorage';
import { chooseInlineImages } from '../../organise/trashPreview';
import type { EncryptedResourceEntry } from '../../storage/resourceTypes';
import {
  freeTrashEntryName,
  isExpiredConflictTime,
  isPermanentDeletePathAllowed,
  parseTrashEntryName,
  stripTrashEntrySuffixes,
  TRASH_CONFLICT_FILE_TTL_MS,
} from '../../vault/trashNames';

const MS = 1765432109876;

describe('trash entry names', () => {
  it.each([
    // name, kind, original folder, notebook folder, note id, time
    [`abcdEFGH_${MS}`, 'note', 'abcdEFGH', null, 'abcdEFGH', MS],
    [`abcdEFGH_${MS}_x-Y_1234`, 'note', 'abcdEFGH', null, 'abcdEFGH', MS],
    [`a_b-cdef_${MS}_zzzzzzzz`, 'note', 'a_b-cdef', null, 'a_b-cdef', MS],
    [`nb_work_${MS}`, 'notebook', 'work', null, null, MS],
    [`nb_my_notes_${MS}_AbCdEfGh`, 'notebook', 'my_notes', null, null, MS],
    [`migtemp_nb01_${MS}`, 'migtemp', 'nb01', null, null, MS],
    [`enc_NBfolder_note_id1_${MS}`, 'encrypted-note', 'note_id1', 'NBfolder', 'note_id1', MS],
    [`enc_note_id1_${MS}`, 'encrypted-note', 'note_id1', null, 'note_id1', MS],
    [`enc_note_id1_${MS}_q1w2e3r4`, 'encrypted-note', 'note_id1', null, 'note_id1', MS],
    // only a run of exactly 13 digits is a time; the last one wins
    ['abcdEFGH_12345678901234', 'note', 'abcdEFGH', null, 'abcdEFGH', 0],
    ['abcdEFGH', 'note', 'abcdEFGH', null, 'abcdEFGH', 0],
    [`x1111111111111_${MS}`, 'note', 'x1111111111111', null, 'x1111111111111', MS],
  ])('%s', (name, kind, original, notebookFolder, noteId, time) => {
    const p = parseTrashEntryName(name);
    expect({ kind: p.kind, original: p.originalFolderName, notebookFolder: p.notebookFolder, noteId: p.noteId, time: p.deletedAt }).toEqual(
      { kind, original, notebookFolder, noteId, time },
    );
  });

  it.each([
    [`abcdEFGH_${MS}`, 'abcdEFGH'],
    [`abcdEFGH_${MS}_AB_d-fgh`, 'abcdEFGH'],
    // a suffix after something that is not a 13-digit time is not a collision suffix
    ['abcdEFGH_123_AB_d-fgh', 'abcdEFGH_123_AB_d-fgh'],
    ['abcdEFGH_42', 'abcdEFGH'],
    ['plain', 'plain'],
    [`nb_x_${MS}`, 'nb_x'],
  ])('stripTrashEntrySuffixes(%s) = %s', (name, stripped) => {
    expect(stripTrashEntrySuffixes(name)).toBe(stripped);
  });

  it('appends "_" and 8 random characters to a taken name', async () => {
    const taken = new Set(['n_1', 'n_1_AAAAAAAA']);
    const draws = ['AAAAAAAA', 'BBBBBBBB'];
    expect(await freeTrashEntryName('free', async (c) => taken.has(c))).toBe('free');
    expect(
      await freeTrashEntryName(
        'n_1',
        async (c) => taken.has(c),
        () => draws.shift()!,
      ),
    ).toBe('n_1_BBBBBBBB');
  });
});

describe('the permanent-deletion guard', () => {
  it.each([
    ['/v/vault/.trash/abcdEFGH_1', true],
    ['/v/vault/.trash/nb_x_1/', true],
    ['/v/vault/x/.trash/y', false],
    ['/v/vault/.trash/../y', false],
    ['/v/vault/.trash/./y', false],
    ['/v/vault/.trash', false],
    ['/v/vault/.trash/a/b', false],
    ['/v/vault2/.trash/a', false],
    ['/v/.trash/a', false],
    ['/v/vault//.trash/a', false],
    ['v/vault/.trash/a', false],
  ])('%s -> %s', (path, allowed) => {
    expect(isPermanentDeletePathAllowed('/v/vault', path)).toBe(allowed);
  });
});

describe('expired conflict files', () => {
  const now = 1_800_000_000_000;
  it.each([
    [now - TRASH_CONFLICT_FILE_TTL_MS, true],
    [now - TRASH_CONFLICT_FILE_TTL_MS + 1, false],
    [now - TRASH_CONFLICT_FILE_TTL_MS - 1, true],
    [now + 1, false],
  ])('%d', (ms, due) => expect(isExpiredConflictTime(ms, now)).toBe(due));
});

describe('masking encrypted entries of locked notebooks', () => {
  const item = (owner: string | null, encrypted = true): TrashItem => ({
    trashPath: `/v/.trash/${owner ?? 'x'}`,
    displayName: 'Title',
    originalFolderName: 'noteAAAA',
    isNotebook: false,
    noteInfo: { id: 'noteAAAA', title: 'Title', notebookId: owner, updatedAt: 1 },
    parsedNotebookId: null,
    parsedNoteId: 'noteAAAA',
    resolvedNotebookId: null,
    deletedAt: 1,
    encrypted,
    isMigtemp: false,
  });
  it.each([
    ['owner unlocked', item('nbOpen01'), false, false],
    ['owner locked', item('nbShut01'), false, true],
    ['plain entry of a locked id', item('nbShut01', false), false, false],
    ['owner unknown', item(null), false, false],
    ['owner unknown after a lock during the load', item(null), true, true],
  ])('%s', (_name, given, includeUnknownOwner, hidden) => {
    const [out] = maskTrashItemsForLockedNotebooks([given], new Set(['nbOpen01']), { includeUnknownOwner });
    expect(out!.noteInfo === undefined).toBe(hidden);
    expect(out!.displayName).toBe(hidden ? 'noteAAAA' : 'Title');
  });
});

describe('inline images of an encrypted trashed note', () => {
  const MiB = 1024 * 1024;
  const res = (i: number, size?: number): EncryptedResourceEntry => ({
    id: `res${String(i).padStart(5, '0')}`,
    name: `i${i}.png`,
    mimeType: 'image/png',
    size: size as number,
    createdAt: '',
    updatedAt: '',
  });
  const body = (n: number) => Array.from({ length: n }, (_, i) => `<img src="resources/i${i}.png">`).join('');
  it.each([
    ['20 small images', Array.from({ length: 20 }, (_, i) => res(i, 1000)), 20, 20, false],
    ['a 21st image is left out', Array.from({ length: 21 }, (_, i) => res(i, 1000)), 21, 20, true],
    ['25 MiB at most in all', [res(0, 20 * MiB), res(1, 5 * MiB), res(2, 1)], 3, 2, true],
    ['an image of unknown size counts 2 MiB', [res(0, 24 * MiB), res(1)], 2, 1, true],
    ['unknown sizes within the budget', Array.from({ length: 12 }, (_, i) => res(i)), 12, 12, false],
  ])('%s', (_name, list, images, chosen, capped) => {
    const got = chooseInlineImages(body(images), list);
    expect({ chosen: got.refs.length, capped: got.capped }).toEqual({ chosen, capped });
  });
});
