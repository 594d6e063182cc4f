import { describe, expect, it } from 'vitest';
import { vaultResourceUrl } from '../../client/vaultUrl';
import {
  firstInvalidFolderSegment,
  plainPlacements,
  rewriteForEncrypted,
  rewriteForPlain,
  safeFileName,
} from '../../storage/noteCopyNames';
import { copyWarning } from '../../organise/noteCopyMenu';
import type { EncryptedResourceEntry } from '../../storage/resourceTypes';
import { NotebookRootUnverifiedError } from '../../client/errors';
import { copyErrorText } from '../../storage/noteCopyActions';
import { loadLanguage, translate } from '../../i18n/translator';

const entry = (id: string, name: string, folder?: string): EncryptedResourceEntry => ({
  id,
  name,
  mimeType: 'image/png',
  size: 1,
  createdAt: '',
  updatedAt: '',
  ...(folder ? { folder } : {}),
});

describe('names of an encrypted note in a plain notebook', () => {
  it.each([
    ['con.', 'con_'],
    ['..', '__'],
    ['.', '_'],
    ['', '_'],
    ['a:b', 'a_b'],
    ['x y. ', 'x y__'],
    ['q?"<>|*\\/.png', 'q________.png'],
    ['tab\there\u007f', 'tab_here_'],
    ['Photo.png', 'Photo.png'],
  ])('%j is written %j', (name, safe) => {
    expect(safeFileName(name)).toBe(safe);
  });

  it.each([
    [
      'same name in two spellings',
      [entry('a1', 'Photo.png', '/images'), entry('a2', 'photo.png', '/images')],
      ['Images/Photo.png', 'Images/photo_1.png'],
    ],
    [
      'the number goes before the last extension',
      [entry('a1', 'a.tar.gz'), entry('a2', 'A.tar.gz'), entry('a3', 'a.TAR.gz')],
      ['a.tar.gz', 'A.tar_1.gz', 'a.TAR_2.gz'],
    ],
    ['a leading dot is no extension', [entry('a1', '.hidden'), entry('a2', '.Hidden')], ['.hidden', '.Hidden_1']],
    ['names made safe can meet', [entry('a1', 'a:b'), entry('a2', 'a?b')], ['a_b', 'a_b_1']],
    ['other folders keep their names', [entry('a1', 'x.png', '/one'), entry('a2', 'x.png', '/two')], ['one/x.png', 'two/x.png']],
    [
      'folder spellings are unified, the folder list first',
      [entry('a1', 'x.png', '/IMAGES/sub'), entry('a2', 'y.png', '/Images/Sub')],
      ['Images/sub/x.png', 'Images/sub/y.png'],
    ],
  ])('%s', (_, resources, placed) => {
    const folders = [{ id: 'f1', name: 'Images', path: '/Images', parent: null }];
    expect(plainPlacements(resources, folders).map((p) => [...p.segments, p.fileName].join('/'))).toEqual(placed);
  });

  it.each([
    [['/a:b'], 'a:b'],
    [['/ok/..'], '..'],
    [['/ok/x.'], 'x.'],
    [['/sp '], 'sp '],
    [['/a//b'], ''],
    [['/a\\b'], 'a\\b'],
    [['/good/sub', '/.trash'], null],
  ])('folders %j: the refused segment is %j', (paths, bad) => {
    expect(
      firstInvalidFolderSegment(
        [],
        paths.map((path, i) => ({ id: `f${i}`, name: '', path, parent: null })),
      ),
    ).toBe(bad);
    expect(
      firstInvalidFolderSegment(
        paths.map((folder, i) => entry(`r${i}`, 'x', folder)),
        [],
      ),
    ).toBe(bad);
  });
});

describe('body sources of a copy', () => {
  const display = (id: string, ampersand = false) => {
    const url = vaultResourceUrl({ res: `${id}.dat`, k: 'nbSrc', n: 'shard_0001/note0001' }, '/vault/');
    return ampersand ? url.replace(/&/g, '&amp;') : url;
  };

  it('into plain: display addresses, bare file names and stored references become the written files; trash and unknown stay', () => {
    const placed = plainPlacements(
      [
        entry('id000001', 'Photo.png', '/images'),
        entry('id000002', 'photo.png', '/images'),
        entry('id000003', 'R&D.png'),
        entry('id000004', 'old.png', '/.trash'),
      ],
      [],
    );
    const body = [
      `<img src="${display('id000001', true)}">`,
      '<img src="id000002.dat">',
      '<img src="resources/R&amp;D.png">',
      '<img src="/asset/v/nb/shard_0001/note0001/resources/images/photo.png">',
      '<img src="resources/.trash/old.png">',
      '<img src="resources/images/none.png">',
      '<img src="https://example.com/a.png">',
    ].join('');
    expect(rewriteForPlain(body, placed, '.dat')).toBe(
      [
        '<img src="resources/images/Photo.png">',
        '<img src="resources/images/photo_1.png">',
        '<img src="resources/R&amp;D.png">',
        '<img src="resources/images/photo_1.png">',
        '<img src="resources/.trash/old.png">',
        '<img src="resources/images/none.png">',
        '<img src="https://example.com/a.png">',
      ].join(''),
    );
  });

  it('into encrypted: display addresses and bare file names become stored references, escaped', () => {
    const resources = [entry('id000001', 'a"b.png', '/images'), entry('id000002', 'top.png')];
    const body = `<img src="${display('id000001')}"><img alt="x" src="id000002.dat"><img src="resources/images/a.png">`;
    expect(rewriteForEncrypted(body, resources, '.dat')).toBe(
      '<img src="resources/images/a&quot;b.png"><img alt="x" src="resources/top.png"><img src="resources/images/a.png">',
    );
  });
});

describe('the warning of a copy destination', () => {
  const plain = { id: 'p', path: '/p' };
  const enc = { id: 'e', path: '/e', isEncrypted: true };
  const enc2 = { id: 'e2', path: '/e2', isEncrypted: true };
  it.each([
    [[enc], plain, 'notelist.warn_decrypt'],
    [[plain], enc, 'notelist.warn_encrypt'],
    [[enc2], enc, 'notelist.warn_reencrypt'],
    [[enc], enc, null],
    [[plain], plain, null],
    [[plain, enc], plain, 'notelist.warn_decrypt'],
    [[enc2, plain], enc, 'notelist.warn_encrypt'],
  ])('from %j to %j: %s', (sources, dest, warning) => {
    expect(copyWarning(sources, dest)).toBe(warning);
  });
});

describe('the text of an error a copy passes on', () => {
  it.each([
    [new NotebookRootUnverifiedError('/v/nb', 'notes-db-absent'), 'error.notesDbNotFound'],
    [new NotebookRootUnverifiedError('/v/nb', 'exists-failed'), 'error.notesDbWriteUnverifiable'],
    [new Error('disk full'), null],
  ])('%s', async (err, key) => {
    await loadLanguage('en');
    expect(copyErrorText(err, 'en')).toBe(key ? translate('en', key) : 'disk full');
  });
});
