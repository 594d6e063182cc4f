import { describe, expect, it } from 'vitest';
import { rowThumbnail } from '../../organise/rowThumbnail';

const NB = '/v/NB000001';
const FOLDER = `${NB}/shard_0001/n0000001`;

describe('the picture of a note row', () => {
  it('resolves plain thumbnails under the notebook or note folder, never outside them', () => {
    const cases: [string, { thumbnailSrc?: string; content?: string }, unknown][] = [
      ['cache form', { thumbnailSrc: 'cache/n0000001_x_thumbs.jpg' }, { kind: 'file', path: `${NB}/.cache/n0000001_x_thumbs.jpg` }],
      ['hidden cache', { thumbnailSrc: '.cache/n0000001_x_thumbs.jpg' }, { kind: 'file', path: `${NB}/.cache/n0000001_x_thumbs.jpg` }],
      ['resource', { thumbnailSrc: 'resources/a b.png' }, { kind: 'file', path: `${FOLDER}/resources/a b.png` }],
      ['data address', { thumbnailSrc: 'data:image/png;base64,AA==' }, { kind: 'url', url: 'data:image/png;base64,AA==' }],
      // Local-file addresses of either host are shown as they are.
      ['desktop file address', { thumbnailSrc: 'asset://localhost/v/a.png' }, { kind: 'url', url: 'asset://localhost/v/a.png' }],
      ['loopback file address', { content: '<img src="/asset/v/a.png">' }, { kind: 'url', url: '/asset/v/a.png' }],
      ['climbs out', { thumbnailSrc: 'resources/../../../etc/passwd' }, null],
      ['absolute', { thumbnailSrc: '/etc/passwd' }, null],
      // Without a column: the marked cover of the loaded body, in either attribute order, else its first image.
      [
        'cover',
        { content: '<p><img src="resources/a.png"><img data-cover-image="true" src="resources/b.png"></p>' },
        { kind: 'file', path: `${FOLDER}/resources/b.png` },
      ],
      [
        'cover, src first',
        { content: '<img src="resources/c.png" data-cover-image="true">' },
        { kind: 'file', path: `${FOLDER}/resources/c.png` },
      ],
      ['first image', { content: '<p>x</p><img src="resources/a.png">' }, { kind: 'file', path: `${FOLDER}/resources/a.png` }],
      ['no image', { content: '<p>x</p>' }, null],
    ];
    for (const [name, note, want] of cases) expect(rowThumbnail({ path: FOLDER, content: '', ...note }, NB, false), name).toEqual(want);
  });

  it('names the thumbnail resource of an encrypted note, else the resource of its cover image', () => {
    const cases: [string, { thumbnailResourceId?: string; thumbnailMime?: string; content?: string; thumbnailSrc?: string }, unknown][] = [
      [
        'column',
        { thumbnailResourceId: 'res00001', thumbnailMime: 'image/png' },
        { kind: 'encrypted', resourceId: 'res00001', mime: 'image/png' },
      ],
      [
        'cover in body',
        { content: '<img data-cover-image="true" src="/vault/resource?res=abcdefgh.dat&amp;k=NB">' },
        { kind: 'encrypted', resourceId: 'abcdefgh', mime: null },
      ],
      // A plain column value means nothing for an encrypted note.
      ['plain column', { thumbnailSrc: 'resources/a.png' }, null],
    ];
    for (const [name, note, want] of cases) expect(rowThumbnail({ path: FOLDER, content: '', ...note }, NB, true), name).toEqual(want);
  });
});
