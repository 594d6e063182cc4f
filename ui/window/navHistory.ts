// The main window's back and forward list, and the entries each selection action records.

export type SidebarItem = 'home' | 'notebooks' | 'tags' | 'trash';
export type NoteViewTab = 'note' | 'resource' | 'folio';

export interface Facet {
  facetId: string;
  value: string;
}

export interface NavEntry {
  noteId?: string | null;
  notebookId?: string | null;
  folioId?: string | null;
  sidebarItem?: SidebarItem | null;
  selectedTag?: string | null;
  selectedFacet?: Facet | null;
  noteViewTab?: NoteViewTab | null;
}

const n = <T>(v: T | null | undefined): T | null => (v === undefined ? null : v);

/** Equal for the push rule: the sidebar item does not count, absent is null and the tab defaults to "note". */
export function sameEntry(a: NavEntry, b: NavEntry): boolean {
  return (
    n(a.noteId) === n(b.noteId) &&
    n(a.notebookId) === n(b.notebookId) &&
    n(a.folioId) === n(b.folioId) &&
    n(a.selectedTag) === n(b.selectedTag) &&
    n(a.selectedFacet?.facetId) === n(b.selectedFacet?.facetId) &&
    n(a.selectedFacet?.value) === n(b.selectedFacet?.value) &&
    (a.noteViewTab ?? 'note') === (b.noteViewTab ?? 'note')
  );
}

export class NavHistory {
  entries: NavEntry[] = [];
  index = -1;

  push(entry: NavEntry): void {
    const current = this.entries[this.index];
    if (current && sameEntry(current, entry)) return;
    this.entries = [...this.entries.slice(0, this.index + 1), entry];
    this.index = this.entries.length - 1;
  }
  get canBack(): boolean {
    return this.index > 0;
  }
  get canForward(): boolean {
    return this.index < this.entries.length - 1;
  }
  /** The entry stepped to, or null at the end. */
  back(): NavEntry | null {
    if (!this.canBack) return null;
    this.index -= 1;
    return this.entries[this.index]!;
  }
  forward(): NavEntry | null {
    if (!this.canForward) return null;
    this.index += 1;
    return this.entries[this.index]!;
  }
}

/** What the window shows when an action starts. */
export interface ViewNow {
  noteId: string | null;
  notebookId: string | null;
  folioId: string | null;
  sidebarItem: SidebarItem;
  selectedTag: string | null;
  selectedFacet: Facet | null;
  noteViewTab: NoteViewTab;
}

export type SelectionAction =
  | { kind: 'note'; noteId: string }
  | { kind: 'searchResult'; noteId: string; notebookId: string }
  | { kind: 'noteLink'; noteId: string }
  | { kind: 'notebook'; notebookId: string }
  | { kind: 'sidebarTag'; tag: string | null }
  | { kind: 'editorTag'; tag: string | null }
  | { kind: 'facet'; facet: Facet | null }
  | { kind: 'sidebarFolio' }
  | { kind: 'infoFolio'; folioId: string | null }
  | { kind: 'folioTab'; folioId: string | null }
  | { kind: 'navigateTag'; notebookId: string; tag: string }
  | { kind: 'navigateFacet'; notebookId: string; facet: Facet }
  | { kind: 'sidebarItem' };

/** The entries an action records, before then after (none for the actions that record nothing). */
export function selectionEntries(v: ViewNow, a: SelectionAction): [NavEntry, NavEntry] | [] {
  const noteLike: NavEntry = {
    noteId: v.noteId,
    notebookId: v.notebookId,
    folioId: v.folioId,
    selectedTag: v.selectedTag,
    sidebarItem: 'notebooks',
    noteViewTab: v.noteViewTab,
  };
  const full: NavEntry = { ...noteLike, selectedFacet: v.selectedFacet, sidebarItem: v.sidebarItem };
  const fromWindow: NavEntry = {
    noteId: v.noteId,
    notebookId: v.notebookId,
    folioId: v.folioId,
    selectedTag: null,
    selectedFacet: null,
    sidebarItem: 'notebooks',
    noteViewTab: 'note',
  };
  switch (a.kind) {
    case 'note':
    case 'noteLink':
      return [noteLike, { ...noteLike, noteId: a.noteId, noteViewTab: 'note' }];
    case 'searchResult':
      return [noteLike, { ...noteLike, noteId: a.noteId, notebookId: a.notebookId, noteViewTab: 'note' }];
    case 'notebook':
      return [
        noteLike,
        { noteId: null, notebookId: a.notebookId, folioId: null, selectedTag: null, sidebarItem: 'notebooks', noteViewTab: v.noteViewTab },
      ];
    case 'sidebarTag':
      return [
        full,
        { noteId: v.noteId, notebookId: v.notebookId, folioId: null, selectedTag: a.tag, sidebarItem: 'home', noteViewTab: v.noteViewTab },
      ];
    case 'editorTag':
      return [
        full,
        {
          noteId: v.noteId,
          notebookId: v.notebookId,
          folioId: null,
          selectedTag: a.tag,
          selectedFacet: null,
          sidebarItem: 'notebooks',
          noteViewTab: v.noteViewTab,
        },
      ];
    case 'facet':
      return [
        full,
        {
          noteId: v.noteId,
          notebookId: v.notebookId,
          folioId: null,
          selectedTag: null,
          selectedFacet: a.facet,
          sidebarItem: 'notebooks',
          noteViewTab: v.noteViewTab,
        },
      ];
    case 'infoFolio':
      return [noteLike, { ...noteLike, folioId: a.folioId }];
    case 'folioTab':
      return [noteLike, { ...noteLike, folioId: a.folioId, noteViewTab: 'note' }];
    case 'navigateTag':
      return [fromWindow, { ...fromWindow, notebookId: a.notebookId, folioId: null, selectedTag: a.tag }];
    case 'navigateFacet':
      return [fromWindow, { ...fromWindow, notebookId: a.notebookId, folioId: null, selectedFacet: a.facet }];
    case 'sidebarFolio':
    case 'sidebarItem':
      return [];
  }
}
