// The post box's limits and the post's refusals: what may be posted, the fourth image as
// the last, image folders inside the notebook root only, and which message a failure shows.

import { describe, expect, it } from 'vitest';
import { NotebookRootMissingError, NotebookRootUnverifiedError } from '../../client/errors';
import {
  DiaryPostError,
  NOTEBOOK_MISMATCH,
  canPostBox,
  isUnderRoot,
  postFailureKey,
  stageImage,
  withStaged,
  writePlainImages,
} from '../../organise/diaryPost';

const image = (n: number) => stageImage('diary_pick', `p${n}.png`, new Uint8Array([n]), 'image/png', '');

describe('the post box', () => {
  it.each([
    ['text', 'hi', 0, true],
    ['images only', '', 1, true],
    ['white space only', ' \n\t ', 0, false],
  ])('%s', (_name, text, images, ok) =>
    expect(
      canPostBox(
        text,
        Array.from({ length: images }, (_, i) => image(i)),
      ),
    ).toBe(ok),
  );

  it('refuses a fifth image', () => {
    const four = withStaged([], [image(1), image(2), image(3), image(4)]);
    expect(withStaged(four, [image(5)]).map((i) => i.bytes[0])).toEqual([1, 2, 3, 4]);
  });
});

describe('plain image folders', () => {
  it.each([
    ['/v/NB/shard_0001/N1/resources/images', true],
    ['/v/NB', false],
    ['/v/NBX/shard_0001/N1', false],
    ['/v/NB/shard_0001/../../other', false],
  ])('%s under the root: %s', (path, ok) => expect(isUnderRoot(path, '/v/NB/')).toBe(ok));

  it('refuses a note folder outside the root, a bad name and an encrypted notebook before writing anything', async () => {
    await expect(writePlainImages({ path: '/v/NB' }, '/v/other/N1', [image(1)], false)).rejects.toThrow('not-under-root');
    await expect(writePlainImages({ path: '/v/NB' }, '/v/NB/shard_0001/N1', [{ ...image(1), name: 'x.png' }], false)).rejects.toThrow(
      'diary_image_name_rejected',
    );
    await expect(writePlainImages({ path: '/v/NB' }, '/v/NB/shard_0001/N1', [image(1)], true)).rejects.toThrow('diary_plain_write_refused');
    expect(await writePlainImages({ path: '/v/NB' }, '/v/other', [], false)).toEqual([]);
  });
});

describe('the message of a failed post', () => {
  it.each([
    [new Error(NOTEBOOK_MISMATCH), 'compact', 'compact.post_notebook_mismatch'],
    [new Error('notebook_locked: 暗号化ノートブックが未解錠です'), 'compact', 'diary.post_failed_locked'],
    [new NotebookRootMissingError('/v/NB'), 'compact', 'compact.post_failed_notebook_incomplete'],
    [new NotebookRootUnverifiedError('/v/NB', 'notes-db-absent'), 'postMode', 'compact.post_failed_notebook_incomplete'],
    [new NotebookRootMissingError('/v/NB'), 'main', 'compact.post_failed'],
    [new Error('disk full'), 'main', 'compact.post_failed'],
    [new DiaryPostError('diary.post_failed_create'), 'main', 'diary.post_failed_create'],
  ] as const)('%s from %s', (err, source, key) => expect(postFailureKey(err, source)).toBe(key));
});
