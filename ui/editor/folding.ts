// A folded heading hides what follows it until a heading at its own level or above. Folds
// are view state only: edits move them along, and showing another note clears them.

import { Extension } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, type Transaction } from '@tiptap/pm/state';
import { redrawChanged } from './changedRanges';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { domIcon } from './domIcon';

export const foldKey = new PluginKey<FoldState>('headingFolds');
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

// The toggle of one heading. It holds no position: edits move it along, and a click reads
// where it stands from the view.
function foldToggle(pos: number, folded: boolean, texts: FoldTexts): Decoration {
  return Decoration.widget(
    pos + 1,
    () => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = folded ? 'kq-fold-toggle is-folded' : 'kq-fold-toggle';
      b.contentEditable = 'false';
      b.append(domIcon(folded ? 'chevron-right' : 'chevron-down', 12));
      b.title = folded ? texts.expand() : texts.collapse();
      return b;
    },
    { side: -1, key: `fold-${folded}`, ignoreSelection: true },
  );
}

function decorations(doc: PmNode, folds: Set<number>, texts: FoldTexts): DecorationSet {
  const found: Decoration[] = [];
  doc.forEach((node, pos) => {
    if (node.type.name !== 'heading') return;
    const folded = folds.has(pos);
    found.push(foldToggle(pos, folded, texts));
    if (!folded) return;
    const range = foldedRange(doc, pos);
    if (!range) return;
    doc.nodesBetween(range.from, range.to, (child, childPos) => {
      if (childPos >= range.from) found.push(Decoration.node(childPos, childPos + child.nodeSize, { class: 'kq-folded' }));
      return false;
    });
  });
  return DecorationSet.create(doc, found);
}

// With nothing folded an edit only moves the toggles, and adds or drops those of the
// top-level blocks it touched.
function updateToggles(tr: Transaction, old: DecorationSet, texts: FoldTexts): DecorationSet {
  return redrawChanged(
    tr,
    old,
    () => decorations(tr.doc, new Set(), texts),
    (node, pos) => (node.type.name === 'heading' ? [foldToggle(pos, false, texts)] : []),
  );
}

interface FoldState {
  folds: Set<number>;
  decorations: DecorationSet;
}

export function headingFolds(texts: FoldTexts) {
  return Extension.create({
    name: 'headingFolds',
    addProseMirrorPlugins() {
      return [
        new Plugin<FoldState>({
          key: foldKey,
          state: {
            init: (_, state) => ({ folds: new Set(), decorations: decorations(state.doc, new Set(), texts) }),
            apply(tr, prev) {
              if (tr.getMeta(CLEAR_FOLDS)) return { folds: new Set(), decorations: decorations(tr.doc, new Set(), texts) };
              const toggle = tr.getMeta(foldKey) as number | undefined;
              if (!tr.docChanged && toggle === undefined) return prev;
              let next = prev.folds;
              if (tr.docChanged) {
                next = new Set();
                for (const pos of prev.folds) {
                  const mapped = tr.mapping.mapResult(pos, 1);
                  if (!mapped.deleted && tr.doc.nodeAt(mapped.pos)?.type.name === 'heading') next.add(mapped.pos);
                }
              }
              if (toggle !== undefined) {
                next = new Set(next);
                if (next.has(toggle)) next.delete(toggle);
                else next.add(toggle);
              }
              // Folded sections follow their headings' levels, so they are laid out again.
              if (next.size > 0 || prev.folds.size > 0 || toggle !== undefined)
                return { folds: next, decorations: decorations(tr.doc, next, texts) };
              return { folds: next, decorations: updateToggles(tr, prev.decorations, texts) };
            },
          },
          props: {
            decorations: (state) => foldKey.getState(state)?.decorations,
            handleDOMEvents: {
              mousedown: (view, event) => {
                const toggle = (event.target as HTMLElement | null)?.closest?.('.kq-fold-toggle');
                if (!toggle) return false;
                event.preventDefault();
                // The toggle stands at the start of its heading's text.
                const $at = view.state.doc.resolve(view.posAtDOM(toggle, 0));
                if ($at.depth < 1 || $at.node(1).type.name !== 'heading') return true;
                view.dispatch(view.state.tr.setMeta(foldKey, $at.before(1)).setMeta('addToHistory', false));
                return true;
              },
            },
          },
        }),
      ];
    },
  });
}
