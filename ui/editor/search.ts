// Search and replace inside one note: case-insensitive matches within a single text run,
// overlapping allowed, shown by decorations that never reach the stored HTML. With no
// search bar open the window's global search query is highlighted the same way.

import { Extension } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';

export interface SearchMatch {
  from: number;
  to: number;
}

interface SearchState {
  query: string;
  current: number;
  matches: SearchMatch[];
  decorations: DecorationSet;
}

export const searchKey = new PluginKey<SearchState>('noteSearch');

export function findMatches(doc: PmNode, query: string): SearchMatch[] {
  const q = query.toLowerCase();
  if (!q) return [];
  const found: SearchMatch[] = [];
  doc.descendants((node, pos) => {
    if (!node.isText || !node.text) return true;
    const text = node.text.toLowerCase();
    for (let i = text.indexOf(q); i >= 0; i = text.indexOf(q, i + 1)) found.push({ from: pos + i, to: pos + i + q.length });
    return false;
  });
  return found;
}

function build(doc: PmNode, query: string, current: number): SearchState {
  const matches = findMatches(doc, query);
  const at = matches.length ? Math.min(Math.max(current, 0), matches.length - 1) : -1;
  const decorations = DecorationSet.create(
    doc,
    matches.map((m, i) =>
      Decoration.inline(m.from, m.to, { class: i === at ? 'search-highlight search-highlight-current' : 'search-highlight' }),
    ),
  );
  return { query, current: at, matches, decorations };
}

export function searchState(state: EditorState): SearchState | undefined {
  return searchKey.getState(state);
}

export const setSearch = (tr: Transaction, query: string, current = 0) =>
  tr.setMeta(searchKey, { query, current }).setMeta('addToHistory', false);

export const NoteSearch = Extension.create({
  name: 'noteSearch',
  addProseMirrorPlugins() {
    return [
      new Plugin<SearchState>({
        key: searchKey,
        state: {
          init: (_, state) => build(state.doc, '', 0),
          apply(tr, old) {
            const set = tr.getMeta(searchKey) as { query: string; current: number } | undefined;
            if (set) return build(tr.doc, set.query, set.current);
            return tr.docChanged ? build(tr.doc, old.query, old.current) : old;
          },
        },
        props: {
          decorations: (state) => searchKey.getState(state)?.decorations,
        },
      }),
    ];
  },
});
