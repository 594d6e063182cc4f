// Which parts of a document a transaction touched, in the new document's positions, so that
// view marks (hashtags, fold toggles) are looked at again there alone instead of in the
// whole note on each keystroke.

import type { Node as PmNode } from '@tiptap/pm/model';
import type { Transaction } from '@tiptap/pm/state';
import type { Decoration, DecorationSet } from '@tiptap/pm/view';

export interface Range {
  from: number;
  to: number;
}

// Past this many steps, tracking each one costs more than looking at the whole document.
const MAX_TRACKED_STEPS = 200;

/**
 * The touched ranges of `tr.doc`, sorted and merged; null when the whole document should be
 * looked at again (many steps, or a step of a kind this does not know).
 */
export function changedRanges(tr: Transaction): Range[] | null {
  if (tr.steps.length > MAX_TRACKED_STEPS) return null;
  let ranges: Range[] = [];
  for (let i = 0; i < tr.steps.length; i++) {
    const map = tr.mapping.maps[i];
    ranges = ranges.map((r) => ({ from: map.map(r.from, -1), to: map.map(r.to, 1) }));
    let moved = false;
    map.forEach((_oldFrom, _oldTo, from, to) => {
      moved = true;
      ranges.push({ from, to });
    });
    if (moved) continue;
    // Steps that move nothing (marks, attributes) name their place themselves.
    const step = tr.steps[i] as unknown as { from?: number; to?: number; pos?: number };
    if (typeof step.from === 'number' && typeof step.to === 'number') ranges.push({ from: step.from, to: step.to });
    else if (typeof step.pos === 'number') ranges.push({ from: step.pos, to: step.pos + 1 });
    else return null;
  }
  const size = tr.doc.content.size;
  const sorted = ranges
    .map((r) => ({ from: Math.max(0, Math.min(r.from, size)), to: Math.max(0, Math.min(r.to, size)) }))
    .sort((a, b) => a.from - b.from);
  const merged: Range[] = [];
  for (const r of sorted) {
    const last = merged[merged.length - 1];
    if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
    else merged.push({ ...r });
  }
  return merged;
}

// Whether the ranges cover so much of a document of `size` that starting over is cheaper.
const coversMost = (ranges: Range[], size: number) => ranges.reduce((n, r) => n + (r.to - r.from), 0) > size / 2;

/**
 * A decoration set after an edit: moved along, with the nodes the edit touched drawn again.
 * `draw` answers a node's decorations, or null to look inside it instead; `drawAll` draws
 * the whole document when the edit touched most of it.
 */
export function redrawChanged(
  tr: Transaction,
  old: DecorationSet,
  drawAll: () => DecorationSet,
  draw: (node: PmNode, pos: number) => Decoration[] | null,
): DecorationSet {
  const ranges = changedRanges(tr);
  const size = tr.doc.content.size;
  if (!ranges || coversMost(ranges, size)) return drawAll();
  let set = old.map(tr.mapping, tr.doc);
  for (const r of ranges) {
    const stale: Decoration[] = [];
    const fresh: Decoration[] = [];
    tr.doc.nodesBetween(Math.max(0, r.from - 1), Math.min(size, r.to + 1), (node, pos) => {
      const drawn = draw(node, pos);
      if (drawn === null) return true;
      stale.push(...set.find(pos, pos + node.nodeSize));
      fresh.push(...drawn);
      return false;
    });
    if (stale.length) set = set.remove(stale);
    if (fresh.length) set = set.add(tr.doc, fresh);
  }
  return set;
}
