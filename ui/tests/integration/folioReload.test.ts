// A notebook's folios read again from its database over `quillmar --serve`, set against a
// folio made in the same window while the older rows were on their way back.

import { describe, expect, it } from 'vitest';
import type { Folio } from '../../storage/folioRows';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { servedWithHolds } from '../holdingBridge';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('a folio reload over quillmar --serve', () => {
  const served = servedWithHolds('quillmar-folio-reload-');

  it('keeps a folio made while the rows it read were on their way, and shows one made elsewhere', async () => {
    const { store } = await served.selected();
    const s = () => store.getState();
    const names = () =>
      (s().folios as Folio[])
        .filter((f) => f.notebookId === 'NB')
        .map((f) => f.name)
        .sort();
    const rows = served.holding().hold('notes_db_load_folios', 'reply');
    const reload = s().reloadFoliosForNotebook('NB');
    await rows.held;
    // The rows are read; the label is made before they land.
    expect(await s().createFolio('NB', 'Walks', null, null, null)).not.toBeNull();
    expect(names()).toEqual(['Walks']);
    rows.release();
    await reload;
    expect(names()).toEqual(['Walks']);
    // A reload with nothing changed meanwhile still takes in what the database holds.
    const other = (await s().createFolio('NB', 'Runs', null, null, null))!;
    store.setState({ folios: (s().folios as Folio[]).filter((f) => f.id !== other.id) });
    await s().reloadFoliosForNotebook('NB');
    expect(names()).toEqual(['Runs', 'Walks']);
  });
});
