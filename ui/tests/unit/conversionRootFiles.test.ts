// The saved searches as a conversion writes them into the new notebook: every path below the
// old notebook folder (absolute, or relative to the vault) moves below the new one, and
// everything else of the file stays as it was.

import { describe, expect, it } from 'vitest';
import { movedSavedSearches } from '../../storage/conversionRootFiles';

const from = { path: '/v/nbOld', folderName: 'nbOld' };
const to = { path: '/v/nbNew', folderName: 'nbNew' };

describe('saved searches moved into a converted notebook', () => {
  // The same file as the old notebook and as the new one would hold it.
  const docAt = (folder: string) => ({
    version: 1,
    extra: 'kept',
    entries: [
      {
        id: 'e1',
        name: 'Beach',
        custom: { a: 1 },
        query: {
          id: 'q',
          layers: [
            {
              id: 'l1',
              selected: [`${folder}/shard_0001/n1`, 'nbOldish/x', 'other/y'],
              customOrder: [`/v/${folder}/shard_0001/n1`],
              note: 'k',
            },
          ],
          poseLayer: 3,
        },
        results: [
          {
            name: 'a.png',
            path: `/v/${folder}/shard_0001/n1/resources/a.png`,
            folderPath: `/v/${folder}/shard_0001/n1/resources`,
            relPath: `${folder}/shard_0001/n1/resources/a.png`,
            size: '1 B',
          },
        ],
        savedAt: 't',
      },
      {
        id: 'e2',
        name: 'Legacy',
        query: { layers: [] },
        items: [
          { name: 'b', path: '/elsewhere/b', folderPath: '/elsewhere' },
          { name: 'c', path: `/v/${folder}`, folderPath: '/v' },
        ],
      },
      'not an entry',
    ],
  });

  it('moves selections, custom orders and result paths below the new folder, keeping unknown fields', () => {
    expect(movedSavedSearches(docAt('nbOld'), from, to)).toEqual(docAt('nbNew'));
  });

  it.each([null, 'text', [1, 2], { version: 1 }, { entries: 'x' }])('leaves a document without an entry list as it is: %j', (doc) => {
    expect(movedSavedSearches(doc, from, to)).toEqual(doc);
  });
});
