// The main window's navigation, pane widths and folio runs on a real window store.

import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../frame/store';
import { NavHistory, sameEntry, selectionEntries, type NavEntry, type ViewNow } from '../../window/navHistory';
import { createMainView, initialView, type MainViewState } from '../../window/mainView';
import { clampPane, noteListExpansion, readPanelWidths } from '../../frame/layout/paneWidths';
import { MembershipPartialError, folioRunner, storeMembership } from '../../organise/folioMembership';
import { manualRefreshAllowed, setPinGateCheck } from '../../window/refreshGate';
import type { AppState } from '../../state/store';
import type { NoteRef } from '../../organise/dragStore';
import { quietStorePorts } from './recordingBridge';
import { notebookRecord, noteRecord, folioRecord, conflictRecord } from '../storeRecords';

describe('the push rule', () => {
  const base: NavEntry = {
    noteId: 'a',
    notebookId: 'nb',
    folioId: null,
    selectedTag: null,
    selectedFacet: null,
    noteViewTab: 'note',
    sidebarItem: 'notebooks',
  };
  it.each<[string, NavEntry, boolean]>([
    ['same entry', { ...base }, true],
    ['sidebar item differs', { ...base, sidebarItem: 'home' }, true],
    ['absent values count as null', { noteId: 'a', notebookId: 'nb' }, true],
    ['absent tab counts as note', { ...base, noteViewTab: undefined }, true],
    ['note differs', { ...base, noteId: 'b' }, false],
    ['notebook differs', { ...base, notebookId: 'other' }, false],
    ['folio differs', { ...base, folioId: 'f' }, false],
    ['tag differs', { ...base, selectedTag: 't' }, false],
    ['facet value differs', { ...base, selectedFacet: { facetId: 'c', value: 'x' } }, false],
    ['tab differs', { ...base, noteViewTab: 'resource' }, false],
  ])('%s', (_name, other, same) => {
    expect(sameEntry(base, other)).toBe(same);
    const h = new NavHistory();
    h.push(base);
    h.push(other);
    expect(h.entries).toHaveLength(same ? 1 : 2);
  });

  it('drops the forward entries when pushing after a step back', () => {
    const h = new NavHistory();
    for (const id of ['a', 'b', 'c']) h.push({ noteId: id });
    expect(h.back()).toEqual({ noteId: 'b' });
    h.push({ noteId: 'd' });
    expect(h.entries.map((e) => e.noteId)).toEqual(['a', 'b', 'd']);
    expect(h.canForward).toBe(false);
    expect(h.forward()).toBeNull();
  });
});

describe('the entries of each selection action', () => {
  const now: ViewNow = {
    noteId: 'n1',
    notebookId: 'nb1',
    folioId: 'f1',
    sidebarItem: 'tags',
    selectedTag: 't1',
    selectedFacet: { facetId: 'c', value: 'v' },
    noteViewTab: 'resource',
  };
  const noteLike = { noteId: 'n1', notebookId: 'nb1', folioId: 'f1', selectedTag: 't1', sidebarItem: 'notebooks', noteViewTab: 'resource' };
  const full = { ...noteLike, sidebarItem: 'tags', selectedFacet: { facetId: 'c', value: 'v' } };
  const fromWindow = {
    noteId: 'n1',
    notebookId: 'nb1',
    folioId: 'f1',
    selectedTag: null,
    selectedFacet: null,
    sidebarItem: 'notebooks',
    noteViewTab: 'note',
  };
  it.each<[Parameters<typeof selectionEntries>[1], unknown[]]>([
    [{ kind: 'note', noteId: 'n2' }, [noteLike, { ...noteLike, noteId: 'n2', noteViewTab: 'note' }]],
    [{ kind: 'noteLink', noteId: 'n2' }, [noteLike, { ...noteLike, noteId: 'n2', noteViewTab: 'note' }]],
    [
      { kind: 'searchResult', noteId: 'n2', notebookId: 'nb2' },
      [noteLike, { ...noteLike, noteId: 'n2', notebookId: 'nb2', noteViewTab: 'note' }],
    ],
    [
      { kind: 'notebook', notebookId: 'nb2' },
      [noteLike, { noteId: null, notebookId: 'nb2', folioId: null, selectedTag: null, sidebarItem: 'notebooks', noteViewTab: 'resource' }],
    ],
    [
      { kind: 'sidebarTag', tag: 't2' },
      [full, { noteId: 'n1', notebookId: 'nb1', folioId: null, selectedTag: 't2', sidebarItem: 'home', noteViewTab: 'resource' }],
    ],
    [
      { kind: 'editorTag', tag: 't2' },
      [
        full,
        {
          noteId: 'n1',
          notebookId: 'nb1',
          folioId: null,
          selectedTag: 't2',
          selectedFacet: null,
          sidebarItem: 'notebooks',
          noteViewTab: 'resource',
        },
      ],
    ],
    [
      { kind: 'facet', facet: { facetId: 'd', value: 'w' } },
      [
        full,
        {
          noteId: 'n1',
          notebookId: 'nb1',
          folioId: null,
          selectedTag: null,
          selectedFacet: { facetId: 'd', value: 'w' },
          sidebarItem: 'notebooks',
          noteViewTab: 'resource',
        },
      ],
    ],
    [{ kind: 'infoFolio', folioId: 'f2' }, [noteLike, { ...noteLike, folioId: 'f2' }]],
    [{ kind: 'folioTab', folioId: 'f2' }, [noteLike, { ...noteLike, folioId: 'f2', noteViewTab: 'note' }]],
    [
      { kind: 'navigateTag', notebookId: 'nb2', tag: 't2' },
      [fromWindow, { ...fromWindow, notebookId: 'nb2', folioId: null, selectedTag: 't2' }],
    ],
    [
      { kind: 'navigateFacet', notebookId: 'nb2', facet: { facetId: 'd', value: 'w' } },
      [fromWindow, { ...fromWindow, notebookId: 'nb2', folioId: null, selectedFacet: { facetId: 'd', value: 'w' } }],
    ],
    [{ kind: 'sidebarFolio' }, []],
    [{ kind: 'sidebarItem' }, []],
  ])('%o', (action, entries) => {
    expect(selectionEntries(now, action)).toEqual(entries);
  });
});

function viewOnStore() {
  const store = createAppStore(quietStorePorts, null);
  // The notebook selection as the vault does it, without the database.
  store.setState({
    selectedNotebookId: 'nb1',
    selectNotebook: async (id: string) => store.setState({ selectedNotebookId: id, selectedNoteId: null }),
  });
  return { store, main: createMainView(store) };
}

describe('navigation on the window store', () => {
  it('steps back to the state before the first action and forward again, asking each time to scroll', async () => {
    const { store, main } = viewOnStore();
    await main.selectNote('a');
    await main.selectNote('b');
    await main.back();
    expect(store.getState().selectedNoteId).toBe('a');
    // The first entry has no note: stepping to it keeps the note shown.
    await main.back();
    expect(store.getState().selectedNoteId).toBe('a');
    expect(main.view.getState().canBack).toBe(false);
    await main.forward();
    await main.forward();
    expect(store.getState().selectedNoteId).toBe('b');
    expect(main.view.getState().scrollToSelected).toBe(4);
  });

  it('selecting the selected notebook records nothing and keeps the filters', async () => {
    const { main } = viewOnStore();
    await main.selectEditorTag('t');
    const before = main.history.entries.length;
    await main.selectNotebook('nb1');
    expect(main.history.entries).toHaveLength(before);
    expect(main.view.getState().selectedTag).toBe('t');
  });

  it('a sidebar tag switches to home and toggles off; the editor tag keeps the notebooks item', async () => {
    const { main } = viewOnStore();
    await main.selectSidebarTag('t');
    expect(main.view.getState()).toMatchObject({ sidebarItem: 'home', selectedTag: 't' });
    await main.selectSidebarTag('t');
    expect(main.view.getState().selectedTag).toBe(null);
    await main.selectEditorTag('t');
    expect(main.view.getState()).toMatchObject({ sidebarItem: 'notebooks', selectedTag: 't' });
  });

  it('stepping back to a note selection clears the facet and returns to the notebooks item', async () => {
    const { main } = viewOnStore();
    await main.selectNote('a');
    await main.selectFacet({ facetId: 'c', value: 'v' });
    await main.chooseSidebarItem('tags');
    await main.back();
    expect(main.view.getState()).toMatchObject({ selectedFacet: null, sidebarItem: 'notebooks' });
  });

  it('applies a notebook change before the note, so the note is taken from the new notebook', async () => {
    const { store, main } = viewOnStore();
    const seen: (string | null)[] = [];
    store.setState({
      selectNotebook: async (id: string) => {
        await new Promise((r) => setTimeout(r, 0));
        store.setState({ selectedNotebookId: id, selectedNoteId: null });
      },
    });
    store.subscribe((s, p) => void (s.selectedNoteId !== p.selectedNoteId && s.selectedNoteId && seen.push(s.selectedNotebookId)));
    await main.openSearchResult('x', 'nb2');
    await main.selectNotebook('nb1');
    await main.back();
    expect(store.getState()).toMatchObject({ selectedNotebookId: 'nb2', selectedNoteId: 'x' });
    expect(seen).toEqual(['nb2', 'nb2']);
  });

  it('a selection shows the note tab when it ends, unless a tab was chosen while its body loaded', async () => {
    const { store, main } = viewOnStore();
    let loaded!: () => void;
    store.setState({
      selectNote: async (id: string) => {
        store.setState({ selectedNoteId: id });
        await new Promise<void>((r) => (loaded = r));
      },
    });
    main.setTab('folio');
    const first = main.selectNote('a');
    await Promise.resolve();
    loaded();
    await first;
    expect(main.view.getState().noteViewTab).toBe('note');
    const second = main.selectNote('b');
    await Promise.resolve();
    main.setTab('resource');
    loaded();
    await second;
    expect(main.view.getState().noteViewTab).toBe('resource');
  });

  it('opening history closes the information panel and clears the note from the pending conflicts', () => {
    const { store, main } = viewOnStore();
    store.setState({ selectedNoteId: 'a', conflictPending: [conflictRecord({ noteId: 'a' }), conflictRecord({ noteId: 'b' })] });
    main.toggleHistoryPanel();
    expect(main.view.getState()).toMatchObject({ historyPanelOpen: true, infoPanelOpen: false });
    expect(store.getState().conflictPending).toEqual([conflictRecord({ noteId: 'b' })]);
    main.toggleInfoPanel();
    expect(main.view.getState()).toMatchObject({ historyPanelOpen: false, infoPanelOpen: true });
  });
});

describe('pane widths', () => {
  it.each<[Parameters<typeof clampPane>[0], number, number]>([
    ['sidebar', 100, 160],
    ['sidebar', 400, 360],
    ['noteList', 199, 200],
    ['noteList', 451, 450],
    ['noteList', 300.4, 300],
    ['infoPanel', 170, 180],
    ['infoPanel', 999, 360],
  ])('%s %d becomes %d', (pane, w, expected) => expect(clampPane(pane, w)).toBe(expected));

  it('reads missing or bad stored widths as the defaults', () => {
    expect(readPanelWidths(undefined)).toEqual({ sidebar: 220, noteList: 280, infoPanel: 240 });
    expect(readPanelWidths({ sidebar: 'x', noteList: 300, infoPanel: Number.NaN })).toEqual({
      sidebar: 220,
      noteList: 300,
      infoPanel: 240,
    });
  });

  it('the grid view widens the list to its column width and another view restores the width before', () => {
    const kept = new Map<string, string>();
    const storage = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
    let width = 280;
    const x = noteListExpansion(storage, (w) => (width = w));
    let s = { expanded: false, columns: 3 as const as 3 | 4 | 5 };
    x.resized(s, 330);
    s = x.viewMode(s, 'thumbnail', 330);
    expect([s.expanded, width]).toEqual([true, 420]);
    x.resized(s, 440);
    s = x.setColumns(s, 4);
    expect(width).toBe(450);
    s = x.setColumns(s, 3);
    expect(width).toBe(440);
    s = x.viewMode(s, 'list', width);
    expect([s.expanded, width]).toEqual([false, 330]);
    // A width the page never stored as the normal one comes back too.
    s = x.viewMode(s, 'thumbnail', 390);
    s = x.viewMode(s, 'compact', width);
    expect(width).toBe(390);
    expect(kept.get('noteListExpandedColumns')).toBe('3');
    // A stored object without a number for 3 columns is not used.
    kept.set('noteListExpandedWidths', '{"4":300}');
    x.toggle(s, 330);
    expect(width).toBe(420);
  });
});

describe('folio membership runs', () => {
  function folioStore() {
    const store = createAppStore(quietStorePorts, null);
    store.setState({
      notebooks: [notebookRecord({ id: 'nb', isLocked: true }), notebookRecord({ id: 'other' })],
      unlockedKeys: { nb: true },
      folios: [folioRecord({ id: 'f1', notebookId: 'nb' }), folioRecord({ id: 'f2', notebookId: 'nb' })],
    });
    const members = new Map<string, Set<string>>([
      ['f1', new Set()],
      ['f2', new Set()],
    ]);
    return { store, members };
  }
  const refs = (...ids: string[]): NoteRef[] => ids.map((noteId) => ({ noteId, notebookId: 'nb' }));

  it('stops when the notebook is locked half-way and keeps the notes already added', async () => {
    const { store, members } = folioStore();
    const run = folioRunner(store, {
      addNoteToFolio: async (r, f) => {
        members.get(f.folioId)!.add(r.noteId);
        if (members.get(f.folioId)!.size === 2) store.setState({ unlockedKeys: {} });
      },
      removeNoteFromFolio: async (r, f) => void members.get(f.folioId)!.delete(r.noteId),
    });
    await run.add(refs('a', 'b', 'c'), { folioId: 'f1', notebookId: 'nb' });
    expect([...members.get('f1')!]).toEqual(['a', 'b']);
    expect(store.getState().error).toBe(
      'ブックがロックされたため、フォリオへの追加を途中で中止しました（中止前に処理済みのノートはそのままです）',
    );
  });

  it.each([
    ['add', '別のブックのノートが含まれているため、このフォリオには追加できません'],
    ['remove', '別のブックのノートが含まれているため、このフォリオからは除去できません'],
    ['move', '別のブックのノートが含まれているため、このフォリオへは移動できません'],
  ] as const)('refuses a %s with a note of another notebook before changing anything', async (kind, text) => {
    const { store, members } = folioStore();
    members.get('f1')!.add('a');
    const run = folioRunner(store, {
      addNoteToFolio: async (r, f) => void members.get(f.folioId)!.add(r.noteId),
      removeNoteFromFolio: async (r, f) => void members.get(f.folioId)!.delete(r.noteId),
    });
    const mixed = [...refs('a'), { noteId: 'z', notebookId: 'other' }];
    const f1 = { folioId: 'f1', notebookId: 'nb' };
    if (kind === 'move') await run.move(mixed, f1, { folioId: 'f2', notebookId: 'nb' });
    else await run[kind](mixed, f1);
    expect(store.getState().error).toBe(text);
    expect([...members.get('f1')!, ...members.get('f2')!]).toEqual(['a']);
  });

  it('moves by removing every note first, then adding them; a folio gone stops with its reason', async () => {
    const { store, members } = folioStore();
    for (const id of ['a', 'b']) members.get('f1')!.add(id);
    const order: string[] = [];
    const run = folioRunner(store, {
      addNoteToFolio: async (r, f) => {
        order.push(`+${r.noteId}`);
        members.get(f.folioId)!.add(r.noteId);
        store.setState({ folios: [folioRecord({ id: 'f1', notebookId: 'nb' })] });
      },
      removeNoteFromFolio: async (r, f) => void (order.push(`-${r.noteId}`), members.get(f.folioId)!.delete(r.noteId)),
    });
    await run.move(refs('a', 'b'), { folioId: 'f1', notebookId: 'nb' }, { folioId: 'f2', notebookId: 'nb' });
    expect(order).toEqual(['-a', '-b', '+a']);
    expect(store.getState().error).toBe(
      'フォリオが見つからなくなった（削除または再読み込みされた）ため、移動を途中で中止しました（中止前に処理済みのノートはそのままです）',
    );
  });
});

describe('the store actions behind folio membership', () => {
  it("sets the note's folios to the stored list, and shows a failure with the list it still left", async () => {
    const store = createAppStore(quietStorePorts, null);
    store.setState({
      vaultPath: '/v',
      folios: [folioRecord({ id: 'f1', notebookId: 'nb' }), folioRecord({ id: 'f2', notebookId: 'nb' })],
      notes: [noteRecord({ id: 'a', notebookId: 'nb' })],
    });
    const stored = new Map<string, string[]>([['a', []]]);
    const ports = storeMembership(store, {
      addNoteToFolio: async (_v, _nb, noteId, folioId) => {
        if (folioId === 'f2') throw new MembershipPartialError('noteinfo write failed', ['f2', ...stored.get(noteId)!]);
        stored.set(noteId, [folioId, ...stored.get(noteId)!]);
        return stored.get(noteId)!;
      },
      removeNoteFromFolio: async () => [],
    });
    const members = () => (store.getState().notes as { memberFolioIds: string[] }[])[0]!.memberFolioIds;
    await ports.addNoteToFolio({ noteId: 'a', notebookId: 'nb' }, { folioId: 'f1', notebookId: 'nb' });
    expect(members()).toEqual(['f1']);
    await expect(ports.addNoteToFolio({ noteId: 'a', notebookId: 'nb' }, { folioId: 'f2', notebookId: 'nb' })).rejects.toThrow(
      'noteinfo write failed',
    );
    expect(members()).toEqual(['f2', 'f1']);
    expect(store.getState().error).toBe('フォリオへの追加に失敗しました: noteinfo write failed');
    await expect(ports.removeNoteFromFolio({ noteId: 'a', notebookId: 'nb' }, { folioId: 'f9', notebookId: 'nb' })).rejects.toThrow(
      'folio_notebook_mismatch',
    );
    expect(store.getState().error).toBe('フォリオからの除去に失敗しました: folio_notebook_mismatch');
  });
});

describe('the manual refresh gate', () => {
  const idle = { moveNoteProgress: null, uploadProgress: null, copyFolioProgress: null } as unknown as AppState;
  it.each<[string, Partial<AppState>, Partial<MainViewState>, boolean, boolean]>([
    ['nothing open', {}, {}, true, true],
    ['PIN gate not passed', {}, {}, false, false],
    ['a copy runs', { moveNoteProgress: { current: 1, total: 2 } }, {}, true, false],
    ['an upload runs', { uploadProgress: { current: 1, total: 2, startTime: 0, fileName: 'a' } }, {}, true, false],
    ['a folio copy runs', { copyFolioProgress: { current: 1, total: 2 } }, {}, true, false],
    ['removing encryption', {}, { removeEncryptionTarget: 'nb' }, true, false],
    ['setting up encryption', {}, { encryptionSetupTarget: 'nb' }, true, false],
    ['re-keying', {}, { rekeyTarget: 'nb' }, true, false],
    ['a conversion shows its progress', {}, { conversionProgress: { current: 1, total: 2 } }, true, false],
    ['the password dialog', {}, { passwordTarget: 'nb' }, true, false],
    ['the settings screen', {}, { settingsOpen: true }, true, false],
    ['the unlock dialog does not hold it', {}, { unlockTarget: 'nb' }, true, true],
  ])('%s', (_name, app, view, gatePassed, allowed) => {
    setPinGateCheck(() => gatePassed);
    try {
      expect(manualRefreshAllowed({ ...idle, ...app } as AppState, { ...initialView(), ...view })).toBe(allowed);
    } finally {
      setPinGateCheck(null);
    }
  });
});
