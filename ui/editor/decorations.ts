// Marks on screen only: confirmed hashtags outside code, and clicks on them and on links
// between notes. Nothing here reaches the stored HTML.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { Node as PmNode } from '@tiptap/pm/model';
import { redrawChanged } from './changedRanges';
import { HASHTAG } from './hashtags';
import { NOTE_LINK_PREFIX, parseNoteLink } from './urls';

export interface DecorationHooks {
  confirmedTags(): ReadonlySet<string>;
  onTagClick(tag: string): void;
  onNoteLinkClick(noteId: string, persistentId: string): void;
}

export const hashtagKey = new PluginKey('noteHashtags');

// The confirmed hashtags of one textblock (none inside code), added to `into`.
function blockHashtags(block: PmNode, blockPos: number, tags: ReadonlySet<string>, into: Decoration[]): void {
  if (block.type.spec.code) return;
  block.descendants((node, offset) => {
    if (!node.isText || !node.text || node.marks.some((m) => m.type.name === 'code')) return true;
    for (const m of node.text.matchAll(HASHTAG)) {
      if (!tags.has(m[1])) continue;
      const from = blockPos + 1 + offset + (m.index ?? 0);
      into.push(Decoration.inline(from, from + m[0].length, { class: 'hashtag', 'data-tag': m[1] }));
    }
    return false;
  });
}

function hashtagDecorations(doc: PmNode, tags: ReadonlySet<string>): DecorationSet {
  if (tags.size === 0) return DecorationSet.empty;
  const found: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    blockHashtags(node, pos, tags, found);
    return false;
  });
  return DecorationSet.create(doc, found);
}

// After an edit the marks are moved along, and the textblocks the edit touched are read again.
function updateHashtags(tr: Transaction, old: DecorationSet, tags: ReadonlySet<string>): DecorationSet {
  if (tags.size === 0) return DecorationSet.empty;
  return redrawChanged(
    tr,
    old,
    () => hashtagDecorations(tr.doc, tags),
    (node, pos) => {
      if (!node.isTextblock) return null;
      const found: Decoration[] = [];
      blockHashtags(node, pos, tags, found);
      return found;
    },
  );
}

export function noteDecorations(hooks: DecorationHooks) {
  return Extension.create({
    name: 'noteDecorations',
    addProseMirrorPlugins() {
      return [
        new Plugin({
          key: hashtagKey,
          state: {
            init: (_, state) => hashtagDecorations(state.doc, hooks.confirmedTags()),
            apply: (tr, old) =>
              tr.getMeta(hashtagKey)
                ? hashtagDecorations(tr.doc, hooks.confirmedTags())
                : tr.docChanged
                  ? updateHashtags(tr, old, hooks.confirmedTags())
                  : old,
          },
          props: {
            decorations(state) {
              return hashtagKey.getState(state);
            },
            // Every click of the pointer counts, also the second of two quick ones in one
            // place (the editor takes those for a double click and reports no click).
            handleDOMEvents: {
              click(view, event) {
                if (event.button !== 0) return false;
                const target = event.target as HTMLElement | null;
                const tag = target?.closest?.('.hashtag')?.getAttribute('data-tag');
                if (tag) {
                  hooks.onTagClick(tag.trim());
                  return false;
                }
                // The link element under the pointer, else the link mark of the text clicked
                // (read from the element clicked, which needs no layout of the page).
                const anchor = target?.closest?.('a[href]')?.getAttribute('href');
                const inText = target !== null && target !== view.dom && view.dom.contains(target);
                const at = (anchor === undefined || anchor === null) && inText ? view.posAtDOM(target, 0) : undefined;
                const link =
                  at === undefined
                    ? undefined
                    : view.state.doc
                        .resolve(at)
                        .marks()
                        .find((m) => m.type.name === 'link');
                const href = anchor ?? String(link?.attrs.href ?? '');
                if (href.startsWith(NOTE_LINK_PREFIX)) {
                  const ids = parseNoteLink(href);
                  if (ids) hooks.onNoteLinkClick(ids.noteId, ids.persistentId);
                }
                return false;
              },
            },
          },
        }),
      ];
    },
  });
}
