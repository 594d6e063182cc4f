// The sidebar's folio operations on the real back end (`quillmar --serve`): a new folio's
// position counts trashed ones, a reorder that names only some siblings keeps the others,
// membership written as a note field, trash with its undo, a folio copy whose note copy is
// not plugged in stopping loudly, and a folio copy that carries pins and custom order over.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { notesDbLoadCustomOrder, notesDbLoadFolios, notesDbLoadNoteMeta } from '../../client/commands';
import { notesDbSetNoteTrashed } from '../../client/commandWrappers';
import { normalizePath } from '../../client/helpers';
import { listedNotebookKeyProvider, registerNotesDbKeyProvider } from '../../client/sessions';
import type { AppStore } from '../../state/store';
import { translate } from '../../i18n/translator';
import type { Folio } from '../../storage/folioRows';
import * as storage from '../../storage/folioStorage';
import { FOLIO_UNDO_MS, type FolioUndo } from '../../organise/folioActions';
import type { NoteEntry } from '../../state/noteEntry';
import type { Notebook } from '../../vault/registry';
import { saveCustomOrder } from '../../storage/customOrders';
import { resetSidebarPorts, setSidebarPorts } from '../../organise/sidebarPorts';
import { moveNoteToNotebook } from '../../storage/noteCopy';
import { reloadNotebookFolios } from '../../storage/folioMirrorWiring';
import { id8, seedNotebook } from '../noteSeed';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { serveVaultStores } from '../vaultStores';

const plain = { overrideKey: 'plain' } as const;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('sidebar folio operations through quillmar --serve', () => {
  const served = serveVaultStores('quillmar-sidebar-ops-');
  let count = 0;

  async function notebook(notes = 2): Promise<{ store: AppStore; nb: storage.FolioNotebook }> {
    const vault = join(served.root, `v${++count}`);
    mkdirSync(vault);
    const store = await served.openStore(vault);
    const made = (await store.getState().createNewNotebook('Ops'))!;
    await store.getState().selectNotebook(made.id);
    await seedNotebook(made.path, notes);
    return { store, nb: { id: made.id, path: made.path, encrypted: false, unlocked: true } };
  }
  const order = async (nb: storage.FolioNotebook) =>
    (await notesDbLoadFolios(nb.path, plain)).sort((a, b) => a.sort_order - b.sort_order).map((r) => r.id);

  it('places a new folio after trashed ones, keeps siblings a reorder leaves out, and writes membership', async () => {
    const { nb } = await notebook();
    const a = await storage.createFolio(nb, 'A', null, null, '#F59E0B');
    const b = await storage.createFolio(nb, 'B', null, null, null);
    expect(await storage.trashFolio(nb, b.id)).toBe(true);
    expect(await storage.trashFolio(nb, b.id)).toBe(false);
    const c = await storage.createFolio(nb, 'C', null, null, null);
    expect((await notesDbLoadFolios(nb.path, plain)).find((r) => r.id === c.id)!.sort_order).toBe(2);
    const d = await storage.createFolio(nb, 'D', null, null, null);
    // Only D and A named: C keeps a place of its own after them.
    await storage.reorderFolios(nb, null, [d.id, a.id]);
    const ids = await order(nb);
    expect(ids.filter((id) => id !== b.id)).toEqual([d.id, a.id, c.id]);
    const mirror = JSON.parse(readFileSync(join(nb.path, '.folioindex'), 'utf8')) as { folios: { id: string; color: string | null }[] };
    expect(mirror.folios.find((f) => f.id === a.id)!.color).toBe('#F59E0B');

    expect(await storage.addNoteToFolio(nb, id8(0), a.id)).toEqual([a.id]);
    expect(await storage.addNoteToFolio(nb, id8(0), c.id)).toEqual([c.id, a.id]);
    expect(await storage.addNoteToFolio(nb, id8(0), a.id)).toEqual([c.id, a.id]);
    expect((await notesDbLoadNoteMeta(nb.path, { noteId: id8(0) }, plain))!.member_folio_ids).toBe(JSON.stringify([c.id, a.id]));
    await storage.removeNoteFromFolio(nb, id8(0), c.id);
    expect(await storage.removeNoteFromFolio(nb, id8(0), a.id)).toEqual([]);
    expect((await notesDbLoadNoteMeta(nb.path, { noteId: id8(0) }, plain))!.member_folio_ids).toBeNull();
    await expect(storage.renameFolio(nb, 'missing1', 'x')).rejects.toThrow(storage.FOLIO_ROW_UNREADABLE);
  });

  it('trashes a folio with its child, clears a selection under it, and undoes from the store', async () => {
    const { store, nb } = await notebook();
    const s = () => store.getState();
    const parent = (await s().createFolio(nb.id, 'Parent', null, null, null))!;
    const child = (await s().createFolio(nb.id, 'Child', null, parent.id, null))!;
    store.setState({ selectedFolioId: child.id });
    const t0 = Date.now();
    await s().deleteFolio(nb.id, parent.id);
    expect(s().selectedFolioId).toBeNull();
    expect((s().folios as Folio[]).filter((f) => f.notebookId === nb.id)).toEqual([]);
    expect((s().trashedFolios as Folio[]).map((f) => f.id).sort()).toEqual([parent.id, child.id].sort());
    expect(s().folioUndo as FolioUndo).toMatchObject({ notebookId: nb.id, folioId: parent.id, name: 'Parent' });
    expect(Date.now() - t0).toBeLessThan(FOLIO_UNDO_MS);
    await s().restoreFolio(nb.id, parent.id);
    expect(s().folioUndo).toBeNull();
    expect((s().folios as Folio[]).map((f) => f.id).sort()).toEqual([parent.id, child.id].sort());
  });

  it("reads a notebook's folios again from its database, for the selected notebook or one named", async () => {
    const { store, nb } = await notebook();
    const s = () => store.getState();
    const ids = () => (s().folios as Folio[]).filter((f) => f.notebookId === nb.id).map((f) => f.name);
    // Written past the store, as another window or a synchronised copy would.
    await storage.createFolio(nb, 'Elsewhere', null, null, null);
    expect(ids()).toEqual([]);
    await s().reloadFolios();
    expect(ids()).toEqual(['Elsewhere']);
    await storage.createFolio(nb, 'Later', null, null, null);
    store.setState({ selectedNotebookId: null });
    await s().reloadFolios();
    expect(ids()).toEqual(['Elsewhere']);
    await s().reloadFoliosForNotebook(nb.id);
    expect(ids().sort()).toEqual(['Elsewhere', 'Later']);
  });

  it('moves the older folio file into the database once and keeps it as ".migrated"', async () => {
    const { store, nb } = await notebook();
    const legacy = join(nb.path, '.folios.json');
    writeFileSync(
      legacy,
      JSON.stringify({
        folios: [{ id: 'old1', name: 'Old', color: '#EF4444' }, { id: 'old2', name: 'Kid', parentId: 'old1' }, { name: 'no id' }],
      }),
    );
    await reloadNotebookFolios(store, { id: nb.id, path: nb.path, isLocked: false });
    expect(existsSync(legacy)).toBe(false);
    expect(existsSync(`${legacy}.migrated`)).toBe(true);
    const rows = await notesDbLoadFolios(nb.path, plain);
    expect(rows.map((r) => [r.id, r.name, r.parent_id, r.sort_order, r.color])).toEqual([
      ['old1', 'Old', null, 0, '#EF4444'],
      ['old2', 'Kid', 'old1', 1, null],
    ]);
    expect((store.getState().folios as Folio[]).map((f) => f.id)).toEqual(['old1', 'old2']);
    // A file that comes back later is not moved again.
    writeFileSync(legacy, JSON.stringify({ folios: [{ id: 'again', name: 'Again' }] }));
    await reloadNotebookFolios(store, { id: nb.id, path: nb.path, isLocked: false });
    expect((await notesDbLoadFolios(nb.path, plain)).map((r) => r.id)).toEqual(['old1', 'old2']);
  });

  it('stops a folio copy loudly while the note copy is not plugged in', async () => {
    resetSidebarPorts();
    const { store, nb } = await notebook();
    const s = () => store.getState();
    const other = (await s().createNewNotebook('Other'))!;
    await s().selectNotebook(nb.id);
    const f = (await s().createFolio(nb.id, 'A', null, null, null))!;
    await storage.addNoteToFolio(nb, id8(1), f.id);
    await s().copyFolioToNotebook(nb.id, f.id, nb.id, false);
    expect(s().error).toBe(translate(s().appLanguage, 'note.copy_folio_same_notebook'));
    s().clearError();
    await s().copyFolioToNotebook(nb.id, f.id, other.id, true);
    expect(s().error, String(s().error)).toContain('moveNoteToNotebook');
    expect(s().copyFolioProgress).toBeNull();
    // The folio itself was written into the destination before the notes.
    expect((await notesDbLoadFolios(other.path, plain)).map((r) => r.name)).toEqual(['A']);
  });

  it('carries the pins and the custom order of a copied folio over to the copied notes only', async () => {
    setSidebarPorts({ moveNoteToNotebook });
    const { store, nb } = await notebook(4);
    const s = () => store.getState();
    // The window finds a notebook's key through its store; each test here opens a store of its own.
    const listed = (path: string) => (s().notebooks as Notebook[]).find((n) => normalizePath(n.path) === path);
    registerNotesDbKeyProvider(
      listedNotebookKeyProvider(
        (path) => {
          const n = listed(path);
          return n ? { id: n.id, encrypted: n.isLocked } : null;
        },
        () => false,
      ),
    );
    const other = (await s().createNewNotebook('Other'))!;
    await s().selectNotebook(nb.id);
    const f = (await s().createFolio(nb.id, 'A', null, null, null))!;
    const kid = (await s().createFolio(nb.id, 'Kid', null, f.id, null))!;
    for (const i of [0, 1, 2]) await storage.addNoteToFolio(nb, id8(i), f.id);
    await storage.addNoteToFolio(nb, id8(3), kid.id);
    // Pinned in the order 1, 2, 0; note 2 goes to the trash, so it is not copied.
    for (const i of [1, 2, 0]) await s().togglePinNote(id8(i), nb.id, f.id);
    await s().togglePinNote(id8(3), nb.id, kid.id);
    const srcOrder = [id8(0), id8(2), id8(1)];
    await saveCustomOrder({ notebookPath: nb.path, notebookId: nb.id }, `folio:${f.id}`, srcOrder);
    await saveCustomOrder({ notebookPath: nb.path, notebookId: nb.id }, `folio:${kid.id}`, [id8(3), id8(2)]);
    await notesDbSetNoteTrashed(nb.path, id8(2), Date.now(), null, plain);
    const srcOrderFile = readFileSync(join(nb.path, '.orderindex'), 'utf8');

    // Copied with its child, from the notebook not shown into the shown one.
    await s().selectNotebook(other.id);
    await s().copyFolioToNotebook(nb.id, f.id, other.id, true);
    expect(s().error, String(s().error)).toBeNull();
    expect(s().copyFolioProgress).toBeNull();

    const rows = await notesDbLoadFolios(other.path, plain);
    expect(rows.map((r) => r.name).sort()).toEqual(['A', 'Kid']);
    const rowOf = (name: string) => rows.find((r) => r.name === name)!;
    const [copy, kidCopy] = [rowOf('A').id, rowOf('Kid').id];
    expect(rowOf('Kid').parent_id).toBe(copy);
    const copied = (s().notes as NoteEntry[]).filter((n) => n.notebookId === other.id);
    const newId = (i: number) => copied.find((n) => n.title === `Note ${i}`)!.id;
    expect(copied.map((n) => n.title).sort()).toEqual(['Note 0', 'Note 1', 'Note 3']);
    expect(newId(0)).not.toBe(id8(0));
    expect(listed(normalizePath(other.path))!.noteCount).toBe(3);

    expect(JSON.parse(rowOf('A').pinned_note_ids!)).toEqual([newId(1), newId(0)]);
    expect(JSON.parse(rowOf('Kid').pinned_note_ids!)).toEqual([newId(3)]);
    expect((s().folios as Folio[]).find((x) => x.id === copy)!.pinnedNoteIds).toEqual([newId(1), newId(0)]);
    const pins = JSON.parse(readFileSync(join(other.path, '.pinindex'), 'utf8')) as {
      pins: { scope: string; folioId: string | null; noteId: string; pinned: boolean }[];
    };
    const record = (scope: string, folioId: string | null, noteId: string, pinned: boolean) => [scope, folioId, noteId, pinned].join(' ');
    const expected = [
      record('folio', copy, newId(0), true),
      record('folio', copy, newId(1), true),
      record('folio', kidCopy, newId(3), true),
    ];
    expect(pins.pins.map((p) => record(p.scope, p.folioId, p.noteId, p.pinned)).sort()).toEqual(expected.sort());
    const mirror = JSON.parse(readFileSync(join(other.path, '.folioindex'), 'utf8')) as {
      folios: { id: string; pinned_note_ids: string | null }[];
    };
    expect(JSON.parse(mirror.folios.find((x) => x.id === copy)!.pinned_note_ids!)).toEqual([newId(1), newId(0)]);

    expect(await notesDbLoadCustomOrder(other.path, { scope: `folio:${copy}` }, plain)).toEqual([newId(0), newId(1)]);
    expect(await notesDbLoadCustomOrder(other.path, { scope: `folio:${kidCopy}` }, plain)).toEqual([newId(3)]);
    const orders = JSON.parse(readFileSync(join(other.path, '.orderindex'), 'utf8')) as { orders: { scope: string; noteIds: string[] }[] };
    expect(new Map(orders.orders.map((o) => [o.scope, o.noteIds]))).toEqual(
      new Map([
        [`folio:${copy}`, [newId(0), newId(1)]],
        [`folio:${kidCopy}`, [newId(3)]],
      ]),
    );
    // The source keeps its own order, in the database and in its mirror.
    expect(await notesDbLoadCustomOrder(nb.path, { scope: `folio:${f.id}` }, plain)).toEqual(srcOrder);
    expect(readFileSync(join(nb.path, '.orderindex'), 'utf8')).toBe(srcOrderFile);
  });
});
