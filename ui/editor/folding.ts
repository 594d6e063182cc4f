// A folded heading hides what follows it until a heading at its own level or above. Folds
// are view state only: edits move them along, and showing another note clears them.

import { Extension } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, type EditorState } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { domIcon } from './domIcon';

export const foldKey = new PluginKey<Set<number>>('headingFolds');
export const CLEAR_FOLDS = 'clearFolds';

export interface FoldTexts {
  collapse(): string;
  expand(): string;
}

/** The positions of the top-level blocks a folded heading hides. */
export function foldedRange(doc: PmNode, headingPos: number): { from: number; to: number } | null {
  const heading = doc.nodeAt(headingPos);
  if (!heading || heading.type.name !== 'heading') return null;
  const level = Number(heading.attrs.level);
  const from = headingPos + heading.nodeSize;
  let to = from;
  for (let pos = from; pos < doc.content.size; ) {
    const node = doc.nodeAt(pos)!;
    if (node.type.name === 'heading' && Number(node.attrs.level) <= level) break;
    pos += node.nodeSize;
    to = pos;
  }
  return to > from ? { from, to } : null;
}

function decorations(state: EditorState, folds: Set<number>, texts: FoldTexts): DecorationSet {
  const found: Decoration[] = [];
  state.doc.forEach((node, pos) => {
    if (node.type.name !== 'heading') return;
    const folded = folds.has(pos);
    found.push(
      Decoration.widget(
        pos + 1,
        () => {
          const b = document.createElement('button');
          b.type = 'button';
          b.className = folded ? 'kq-fold-toggle is-folded' : 'kq-fold-toggle';
          b.contentEditable = 'false';
          b.dataset.foldAt = String(pos);
          b.append(domIcon(folded ? 'chevron-right' : 'chevron-down', 12));
          b.title = folded ? texts.expand() : texts.collapse();
          b.setAttribute('aria-label', b.title);
          return b;
        },
        { side: -1, key: `fold-${pos}-${folded}`, ignoreSelection: true },
      ),
    );
    if (!folded) return;
    const range = foldedRange(state.doc, pos);
    if (!range) return;
    state.doc.nodesBetween(range.from, range.to, (child, childPos) => {
      if (childPos >= range.from) found.push(Decoration.node(childPos, childPos + child.nodeSize, { class: 'kq-folded' }));
      return false;
    });
  });
  return DecorationSet.create(state.doc, found);
}

export function headingFolds(texts: FoldTexts) {
  return Extension.create({
    name: 'headingFolds',
    addProseMirrorPlugins() {
      return [
        new Plugin<Set<number>>({
          key: foldKey,
          state: {
            init: () => new Set(),
            apply(tr, folds) {
              if (tr.getMeta(CLEAR_FOLDS)) return new Set();
              const toggle = tr.getMeta(foldKey) as number | undefined;
              let next = folds;
              if (tr.docChanged) {
                next = new Set();
                for (const pos of folds) {
                  const mapped = tr.mapping.mapResult(pos, 1);
                  if (!mapped.deleted && tr.doc.nodeAt(mapped.pos)?.type.name === 'heading') next.add(mapped.pos);
                }
              }
              if (toggle !== undefined) {
                next = new Set(next);
                if (next.has(toggle)) next.delete(toggle);
                else next.add(toggle);
              }
              return next;
            },
          },
          props: {
            decorations: (state) => decorations(state, foldKey.getState(state) ?? new Set(), texts),
            handleDOMEvents: {
              mousedown: (view, event) => {
                const at = (event.target as HTMLElement | null)?.closest?.('.kq-fold-toggle')?.getAttribute('data-fold-at');
                if (at == null) return false;
                event.preventDefault();
                view.dispatch(view.state.tr.setMeta(foldKey, Number(at)).setMeta('addToHistory', false));
                return true;
              },
            },
          },
        }),
      ];
    },
  });
}
