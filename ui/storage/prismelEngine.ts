// The layered image search over the attachments of several notes: the query's records, the
// candidates each layer offers, the walk that lists the matching files and their ordering,
// the default names of saved searches and the path checks of saved ones. Everything here is
// pure: it reads the tree built from the notes and never touches the disk.

import { generateNanoId, getMimeType } from '../client/helpers';
import type { ResourceScanEntry } from '../client/records';
import { shuffle } from './order';

export type PrismelLayerType = 'folder' | 'image' | 'file' | 'all';
export type PrismelSort = 'asc' | 'random' | 'custom';

export interface PrismelLayer {
  id: string;
  type: PrismelLayerType;
  /** Layer 1 only: the case-insensitive filter on note names. */
  keyword?: string;
  /** The chosen paths (absolute while in use). */
  selected: string[];
  /** Every candidate, also when `selected` is empty. */
  selectAll: boolean;
  sort: PrismelSort;
  customOrder?: string[];
}

export interface PrismelQuery {
  id: string;
  target: 'resources';
  layers: PrismelLayer[];
  pivotLayer: number | null;
  requireLeadLayer: number | null;
  finalLayerOnly: boolean;
  poseLayer: number | null;
  createdAt: string;
  updatedAt: string;
}

export interface PrismelResultItem {
  name: string;
  path: string;
  mimeType: string;
  /** The size as the listing shows it ("1.5 KB"). */
  size: string;
  folderPath: string;
  folderName: string;
  folderDepth: number;
  layerIndex: number;
  notebookId: string;
  /** In saved results: the path relative to the vault folder. */
  relPath?: string;
}

export const MAX_LAYERS = 10;
export const POSE_LAYER = 3;

const collator = new Intl.Collator('ja');
export const byCollation = (a: string, b: string) => collator.compare(a, b);
const lower = (s: string) => s.toLowerCase();
const lastSegment = (p: string) => p.split('/').filter(Boolean).pop() ?? '';

export function newLayer(type: PrismelLayerType = 'folder'): PrismelLayer {
  return { id: generateNanoId(21), type, selected: [], selectAll: true, sort: 'asc' };
}

/** Whether the layer takes every candidate. */
export const takesAll = (layer: PrismelLayer) => layer.selectAll || layer.selected.length === 0;

// ---- The tree and its lookup table

export type TreeNode = ResourceScanEntry;

const isImageFile = (n: TreeNode) => n.kind === 'file' && (n.type === 'image' || getMimeType(n.name).startsWith('image/'));

/** A node of the tree with what the walk needs of it, worked out once per tree. */
export interface IndexNode {
  node: TreeNode;
  id: number;
  /** The node's name's place in collation order. */
  rank: number;
  /** The same number for names equal but for case. */
  low: number;
  lowPath: string;
  /** Children by name: folders, folders holding a file below, files, image files. */
  folders: IndexNode[];
  filled: IndexNode[];
  files: IndexNode[];
  images: IndexNode[];
  /** How many files the node's folder holds, at any depth. */
  fileCount: number;
  /** The layer-1 folder above the node, and the folders between it and the node. */
  root: IndexNode;
  dirs: readonly IndexNode[];
  /** The folder fields of the results directly in this folder, once asked for. */
  folder?: { folderPath: string; folderName: string; folderDepth: number };
}

/** The nodes of a tree by lower-cased path, and what the runs over it keep by node id. */
export interface TreeIndex {
  byPath: Map<string, IndexNode>;
  roots: Map<TreeNode, IndexNode>;
  /** Every node, by id. */
  all: IndexNode[];
  /** The nodes' `rank`s, by id. */
  ranks: Int32Array;
  /** Comparison keys as numbers. */
  keys: Map<string, number>;
  /** Per kind of key asked for (the folder left out, how many names): each node's key, -1 until asked. */
  keyTables: Map<string, Int32Array>;
  /** Per depth below the layer-1 folder: the id of each node's folder there, -1 without one. */
  dirTables: Map<number, Int32Array>;
  /** The nodes' last result records and the layers they were made for, by id, all for `itemsNotebook`. */
  items: (PrismelResultItem | undefined)[];
  itemLayers: Int32Array;
  itemsNotebook: string | null;
}

const indexes = new WeakMap<readonly TreeNode[], TreeIndex>();

/** The lookup table of a tree, made once per tree and kept while the tree lives. */
export function treeIndex(tree: readonly TreeNode[]): TreeIndex {
  const known = indexes.get(tree);
  if (known) return known;
  const all: IndexNode[] = [];
  const holds = new Set<IndexNode>();
  const make = (n: TreeNode, parent: IndexNode | null): IndexNode => {
    const x = {
      node: n,
      id: all.length,
      rank: 0,
      low: 0,
      lowPath: lower(n.path),
      folders: [],
      filled: [],
      files: [],
      images: [],
      fileCount: 0,
    } as unknown as IndexNode;
    x.root = parent ? parent.root : x;
    x.dirs = parent === null ? [] : parent.root === parent ? [] : [...parent.dirs, parent];
    all.push(x);
    // The files of a folder share one list of folders above them.
    let fileDirs: readonly IndexNode[] | null = null;
    for (const c of n.kind === 'folder' ? (n.children ?? []) : []) {
      const child = make(c, x);
      if (c.kind === 'file') child.dirs = fileDirs ??= child.dirs;
      if (c.kind === 'file' || holds.has(child)) holds.add(x);
      x.fileCount += c.kind === 'file' ? 1 : child.fileCount;
      (c.kind === 'folder' ? x.folders : x.files).push(child);
    }
    return x;
  };
  const roots = new Map(tree.map((n) => [n, make(n, null)] as const));
  const rankOf = new Map([...new Set(all.map((x) => x.node.name))].sort(byCollation).map((name, i) => [name, i]));
  const lowOf = new Map<string, number>();
  for (const x of all) {
    const l = lower(x.node.name);
    if (!lowOf.has(l)) lowOf.set(l, lowOf.size);
    x.rank = rankOf.get(x.node.name)!;
    x.low = lowOf.get(l)!;
  }
  const byRank = (a: IndexNode, b: IndexNode) => a.rank - b.rank;
  for (const x of all) {
    x.folders.sort(byRank);
    x.files.sort(byRank);
    x.filled = x.folders.filter((c) => holds.has(c));
    x.images = x.files.filter((c) => isImageFile(c.node));
  }
  const made: TreeIndex = {
    byPath: new Map(all.map((x) => [x.lowPath, x])),
    roots,
    all,
    ranks: Int32Array.from(all, (x) => x.rank),
    keys: new Map<string, number>(),
    keyTables: new Map(),
    dirTables: new Map(),
    items: new Array<PrismelResultItem | undefined>(all.length),
    itemLayers: new Int32Array(all.length),
    itemsNotebook: null,
  };
  indexes.set(tree, made);
  return made;
}

// ---- Orders

function customRank(order: readonly string[] | undefined): (path: string) => number {
  const at = new Map<string, number>();
  (order ?? []).forEach((p, i) => at.has(lower(p)) || at.set(lower(p), i));
  return (path) => at.get(lower(path)) ?? Number.POSITIVE_INFINITY;
}

/** Nodes in the layer's order: shuffled, by the custom order (unknown ones last), or by name. */
function ordered<T extends { name: string; path: string }>(items: readonly T[], layer: PrismelLayer, random = true): T[] {
  if (layer.sort === 'random' && random) return shuffle(items);
  const byName = (a: T, b: T) => byCollation(a.name, b.name);
  if (layer.sort !== 'custom') return [...items].sort(byName);
  const rank = customRank(layer.customOrder);
  return [...items].sort((a, b) => {
    const ra = rank(a.path);
    const rb = rank(b.path);
    return ra !== rb ? (ra < rb ? -1 : 1) : byName(a, b);
  });
}

// ---- Layer 1

/** The top-level folders whose name holds the keyword. */
export function layerOneCandidates(tree: readonly TreeNode[], keyword: string | undefined): TreeNode[] {
  const k = lower((keyword ?? '').trim());
  return tree.filter((n) => n.kind === 'folder' && lower(n.name).includes(k));
}

/** Up to 8 distinct top-level names holding the keyword, in collation order. */
export function keywordSuggestions(tree: readonly TreeNode[], keyword: string): string[] {
  const k = lower(keyword.trim());
  if (k === '') return [];
  const seen = new Map<string, string>();
  for (const n of layerOneCandidates(tree, k)) if (!seen.has(lower(n.name))) seen.set(lower(n.name), n.name);
  return [...seen.values()].sort(byCollation).slice(0, 8);
}

// ---- Candidates of the layers

/** One row of a layer's list: a name and every path it stands for ("×" count = paths.length). */
export interface Candidate {
  key: string;
  name: string;
  kind: 'folder' | 'file';
  paths: string[];
}

const candidateOf = (n: TreeNode): Candidate => ({ key: lower(n.path), name: n.name, kind: n.kind, paths: [n.path] });

function childrenByType(n: TreeNode, type: PrismelLayerType, index: TreeIndex): TreeNode[] {
  const i = index.byPath.get(lower(n.path));
  if (!i) return [];
  const nodes = type === 'image' ? i.images : type === 'file' ? i.files : type === 'all' ? [...i.filled, ...i.files] : i.filled;
  return nodes.map((x) => x.node);
}

/** The candidate paths a layer's selection stands for. */
export function chosenPaths(layer: PrismelLayer, candidates: readonly Candidate[]): string[] {
  if (takesAll(layer)) return candidates.flatMap((c) => c.paths);
  const sel = new Set(layer.selected.map(lower));
  return candidates.flatMap((c) => c.paths).filter((p) => sel.has(lower(p)));
}

/** Whether a candidate shows checked: every candidate under "all", else any of its paths chosen. */
export function isChecked(layer: PrismelLayer, c: Candidate): boolean {
  if (takesAll(layer)) return true;
  const sel = new Set(layer.selected.map(lower));
  return c.paths.some((p) => sel.has(lower(p)));
}

/** The selection after checking or unchecking one candidate (all its paths at once). */
export function toggleCandidate(layer: PrismelLayer, candidates: readonly Candidate[], c: Candidate): PrismelLayer {
  const sel = new Set((takesAll(layer) ? candidates.flatMap((x) => x.paths) : layer.selected).map(lower));
  const on = !isChecked(layer, c);
  for (const p of c.paths) {
    if (on) sel.add(lower(p));
    else sel.delete(lower(p));
  }
  const all = candidates.flatMap((x) => x.paths);
  const selected = all.filter((p) => sel.has(lower(p)));
  if (selected.length === all.length) return { ...layer, selectAll: true, selected: [] };
  return { ...layer, selectAll: false, selected };
}

/** The shown name of a path: its node's name (a note's title for layer 1), else its last segment. */
const nameIn = (index: TreeIndex) => (p: string) => index.byPath.get(lower(p))?.node.name ?? lastSegment(p);

/** The lead name of a layer with a partial selection: the chosen name that comes first. */
function leadFromSelection(layer: PrismelLayer, nameOf: (path: string) => string): string | null {
  if (takesAll(layer)) return null;
  const named = layer.selected.map((p) => ({ name: nameOf(p), path: p }));
  if (layer.sort === 'random') return shuffle(named)[0]?.name ?? null;
  return ordered(named, layer, false)[0]?.name ?? null;
}

/** The first of some nodes by the layer's custom order, then by name. */
function firstByCustomOrder(nodes: readonly { name: string; path: string }[], layer: PrismelLayer): string | null {
  return ordered(nodes, { ...layer, sort: layer.sort === 'custom' ? 'custom' : 'asc' }, false)[0]?.name ?? null;
}

/**
 * The candidates of every layer, in order: layer 1 from the tree, each further one from the
 * chosen paths of the one before (folders of one name under several parents merged into one
 * candidate). With the lead folder on layer n-1, layer n looks only below the lead's folders.
 */
export function layerCandidates(tree: readonly TreeNode[], query: Pick<PrismelQuery, 'layers' | 'requireLeadLayer'>): Candidate[][] {
  const index = treeIndex(tree);
  const out: Candidate[][] = [];
  query.layers.forEach((layer, i) => {
    if (i === 0) {
      out.push(ordered(layerOneCandidates(tree, layer.keyword), layer, false).map(candidateOf));
      return;
    }
    const prevLayer = query.layers[i - 1]!;
    let parents = chosenPaths(prevLayer, out[i - 1]!)
      .map((p) => index.byPath.get(lower(p))?.node)
      .filter((n): n is TreeNode => n !== undefined && n.kind === 'folder');
    if (query.requireLeadLayer === i) {
      const lead = leadFromSelection(prevLayer, nameIn(index)) ?? firstByCustomOrder(parents, prevLayer);
      if (lead !== null) parents = parents.filter((p) => lower(p.name) === lower(lead));
    }
    const merged = new Map<string, Candidate>();
    const list: Candidate[] = [];
    for (const parent of parents) {
      for (const child of childrenByType(parent, layer.type, index)) {
        if (child.kind === 'folder') {
          const key = `folder:${lower(child.name)}`;
          const known = merged.get(key);
          if (known) {
            known.paths.push(child.path);
            continue;
          }
          const c: Candidate = { key, name: child.name, kind: 'folder', paths: [child.path] };
          merged.set(key, c);
          list.push(c);
        } else list.push(candidateOf(child));
      }
    }
    out.push(
      ordered(
        list.map((c) => ({ ...c, path: c.paths[0]! })),
        layer,
        false,
      ).map(({ path: _path, ...c }) => c),
    );
  });
  return out;
}

// ---- Edits of the layers

/** Every layer below `index` back to all selected. */
export function resetDeeper(layers: readonly PrismelLayer[], index: number): PrismelLayer[] {
  return layers.map((l, i) => (i > index ? { ...l, selectAll: true, selected: [] } : l));
}

/**
 * A layer's type changed: the deeper layers start again, and a lead-folder choice that no
 * longer has a folder layer to act on goes.
 */
export function changeLayerType(query: PrismelQuery, index: number, type: PrismelLayerType): PrismelQuery {
  const layers = resetDeeper(query.layers, index).map((l, i) => (i === index ? { ...l, type } : l));
  const layerNo = index + 1;
  const fileType = type === 'image' || type === 'file';
  const requireLeadLayer =
    fileType && (query.requireLeadLayer === layerNo || query.requireLeadLayer === layerNo + 1) ? null : query.requireLeadLayer;
  return { ...query, layers, requireLeadLayer };
}

// ---- The walk

/** The walk's results: the files' node ids and the layer each came from, side by side, `length` of them. */
interface Found {
  ids: Int32Array;
  layers: Int32Array;
  length: number;
}

/** Room for `capacity` results: a walk adds each file once at most. */
const found = (capacity: number): Found => ({ ids: new Int32Array(capacity), layers: new Int32Array(capacity), length: 0 });

/** What one run works out once per layer: its chosen paths and its custom order. */
interface Run {
  query: PrismelQuery;
  ix: TreeIndex;
  chosen: (Set<string> | null)[];
  custom: (((path: string) => number) | null)[];
}

/** Nodes (already by name) in the layer's order, narrowed to its selection. */
function inLayerOrder(run: Run, nodes: readonly IndexNode[], k: number, customToo: boolean): readonly IndexNode[] {
  const layer = run.query.layers[k - 1]!;
  let list = nodes;
  if (layer.sort === 'random') list = shuffle(nodes);
  else if (customToo && run.custom[k - 1]) {
    // A stable sort keeps the name order among paths the custom order does not place.
    const rank = run.custom[k - 1]!;
    list = [...nodes].sort((a, b) => {
      const ra = rank(a.node.path);
      const rb = rank(b.node.path);
      return ra === rb ? 0 : ra < rb ? -1 : 1;
    });
  }
  const sel = run.chosen[k - 1];
  return sel ? list.filter((n) => sel.has(n.lowPath)) : list;
}

function add(out: Found, files: readonly IndexNode[], layerIndex: number): void {
  let n = out.length;
  if (n + files.length > out.ids.length) {
    // Not expected: the room is worked out from the files below the walk's folders.
    const more = found(2 * (n + files.length));
    more.ids.set(out.ids);
    more.layers.set(out.layers);
    out.ids = more.ids;
    out.layers = more.layers;
  }
  const { ids, layers } = out;
  for (let i = 0; i < files.length; i++) {
    ids[n] = files[i]!.id;
    layers[n++] = layerIndex;
  }
  out.length = n;
}

function walk(run: Run, folder: IndexNode, k: number, out: Found): void {
  const layers = run.query.layers;
  const layer = layers[k - 1]!;
  const layerIndex = k - 1;
  if (layer.type === 'image' || layer.type === 'file')
    return add(out, inLayerOrder(run, layer.type === 'image' ? folder.images : folder.files, k, false), layerIndex);
  if (layer.type === 'all') add(out, inLayerOrder(run, folder.files, k, false), layerIndex);
  const last = k === layers.length;
  const imagesFollow = layers[k]?.type === 'folder' && !run.query.finalLayerOnly;
  for (const sub of inLayerOrder(run, folder.folders, k, true)) {
    if (last) {
      add(out, sub.files, layerIndex);
      continue;
    }
    walk(run, sub, k + 1, out);
    if (imagesFollow) add(out, sub.images, layerIndex);
  }
}

/** The table of the keys that leave out the folder at `skip` and stop after `upTo` names (null: all). */
function keyTable(ix: TreeIndex, skip: number | null, upTo: number | null): Int32Array {
  const name = `${skip}:${upTo}`;
  let table = ix.keyTables.get(name);
  if (!table) ix.keyTables.set(name, (table = new Int32Array(ix.all.length).fill(-1)));
  return table;
}

/**
 * A file's key for comparing by names, as a number: its layer-1 folder and the case-folded
 * names below it, leaving out the folder at `skip`, up to `upTo` of them. Equal names give
 * equal numbers; each is kept in the table of its kind of key.
 */
function keyOf(ix: TreeIndex, table: Int32Array, f: IndexNode, skip: number | null, upTo: number | null): number {
  const known = table[f.id]!;
  if (known >= 0) return known;
  const names = upTo ?? f.dirs.length + 1;
  let key = String(f.root.id);
  for (let i = 0; i < names && i <= f.dirs.length; i++) if (i !== skip) key += `/${(i < f.dirs.length ? f.dirs[i]! : f).low}`;
  let id = ix.keys.get(key);
  if (id === undefined) ix.keys.set(key, (id = ix.keys.size));
  table[f.id] = id;
  return id;
}

/** Each node's folder at `depth` below its layer-1 folder, as an id (-1 without one). */
function dirTable(ix: TreeIndex, depth: number): Int32Array {
  let table = ix.dirTables.get(depth);
  if (!table) {
    table = new Int32Array(ix.all.length);
    for (const x of ix.all) table[x.id] = x.dirs.length > depth ? x.dirs[depth]!.id : -1;
    ix.dirTables.set(depth, table);
  }
  return table;
}

/** The positions grouped by a key, the groups in the order they first appear. */
function groupedBy(ix: TreeIndex, positions: readonly number[], keys: readonly number[]): number[][] {
  const slot = new Int32Array(ix.keys.size + 1).fill(-1);
  const groups: number[][] = [];
  for (let j = 0; j < positions.length; j++) {
    const i = positions[j]!;
    const k = keys[j]!;
    if (slot[k]! < 0) {
      slot[k] = groups.length;
      groups.push([i]);
    } else groups[slot[k]!]!.push(i);
  }
  return groups;
}

/** Keeps the results whose subject also occurs with the lead folder at the lead layer's depth. */
function leadFilter(run: Run, walked: Found, roots: readonly IndexNode[], L: number, nameOf: (path: string) => string): Found {
  const layer = run.query.layers[L - 1];
  if (!layer) return walked;
  const depth = L - 2;
  let lead = leadFromSelection(layer, nameOf);
  if (lead === null) {
    // The layer-L folder names below the chosen layer-1 folders.
    const names: TreeNode[] = [];
    const collect = (n: IndexNode, d: number) => {
      for (const c of n.folders) {
        if (d === depth) names.push(c.node);
        else collect(c, d + 1);
      }
    };
    for (const r of roots) collect(r, 0);
    lead = firstByCustomOrder(names, layer);
  }
  const out = found(lead === null ? 0 : walked.length);
  if (lead === null) return out;
  const leadName = lower(lead);
  const subjects = new Set<number>();
  const keys = keyTable(run.ix, depth, null);
  const nodes = Array.from(walked.ids.subarray(0, walked.length), (id) => run.ix.all[id]!);
  nodes.forEach(
    (f) => f.dirs.length > depth && lower(f.dirs[depth]!.node.name) === leadName && subjects.add(keyOf(run.ix, keys, f, depth, null)),
  );
  nodes.forEach((f, i) => {
    if (f.dirs.length <= depth || !subjects.has(keyOf(run.ix, keys, f, depth, null))) return;
    out.ids[out.length] = f.id;
    out.layers[out.length++] = walked.layers[i]!;
  });
  return out;
}

/**
 * The positions of the results by the first appearance of their pose-free path, then by pose
 * folder (custom order, else name), then by file name: the same picture of each pose comes
 * together. Each group is chained through the positions; most come out of the walk already
 * in order and need no sort. Written into `out` from `o` on; returns where they end.
 */
function interleaved(
  ix: TreeIndex,
  found: Found,
  positions: readonly number[] | null,
  pose: number | null,
  poseRank: ((path: string) => number) | null,
  out: Int32Array,
  o: number,
): number {
  const ids = found.ids;
  // No positions: all of them, in the walk's order.
  const m = positions ? positions.length : found.length;
  const at = positions ? (j: number) => positions[j]! : (j: number) => j;
  // Per position: its group key, and the numbers it is ordered by inside the group (the pose
  // folder's place in the custom order and by name, -1 without a pose folder; the file's name).
  const keys = new Int32Array(m);
  const custom = poseRank ? new Float64Array(m) : null;
  const poseName = new Int32Array(m);
  const fileName = new Int32Array(m);
  const ranks = ix.ranks;
  const whole = keyTable(ix, null, null);
  const poseFree = pose === null ? whole : keyTable(ix, pose, null);
  const poses = pose === null ? null : dirTable(ix, pose);
  for (let j = 0; j < m; j++) {
    const id = ids[at(j)]!;
    const p = poses ? poses[id]! : -1;
    if (p >= 0) {
      keys[j] = poseFree[id]! >= 0 ? poseFree[id]! : keyOf(ix, poseFree, ix.all[id]!, pose, null);
      if (custom) custom[j] = poseRank!(ix.all[p]!.node.path);
      poseName[j] = ranks[p]!;
    } else {
      keys[j] = whole[id]! >= 0 ? whole[id]! : keyOf(ix, whole, ix.all[id]!, null, null);
      poseName[j] = -1;
    }
    fileName[j] = ranks[id]!;
  }
  const head = new Int32Array(ix.keys.size).fill(-1);
  const tail = new Int32Array(ix.keys.size);
  const next = new Int32Array(m).fill(-1);
  for (let j = 0; j < m; j++) {
    const k = keys[j]!;
    if (head[k]! < 0) head[k] = j;
    else next[tail[k]!] = j;
    tail[k] = j;
  }
  const cmp = (a: number, b: number): number => {
    if (poseName[a]! >= 0 && poseName[b]! >= 0) {
      if (custom && custom[a] !== custom[b]) return custom[a]! < custom[b]! ? -1 : 1;
      if (poseName[a] !== poseName[b]) return poseName[a]! - poseName[b]!;
    }
    return fileName[a]! - fileName[b]!;
  };
  for (let j = 0; j < m; j++) {
    if (head[keys[j]!] !== j) continue;
    let sorted = true;
    for (let c = j; next[c]! >= 0 && sorted; c = next[c]!) sorted = cmp(c, next[c]!) <= 0;
    if (sorted) {
      for (let c = j; c >= 0; c = next[c]!) out[o++] = at(c);
      continue;
    }
    const chain: number[] = [];
    for (let c = j; c >= 0; c = next[c]!) chain.push(c);
    chain.sort(cmp);
    for (const c of chain) out[o++] = at(c);
  }
  return o;
}

/** The positions of the results in their final order, or null for the walk's order. */
function ordering(run: Run, found: Found): Int32Array | null {
  const { query } = run;
  const n = query.layers.length;
  const p = query.poseLayer;
  const pose = p !== null && p >= 2 && p <= n ? p - 2 : null;
  const v = query.pivotLayer;
  const pivot = v !== null && v >= 1 && v <= n;
  const interleave = n >= 3 && pose !== null && query.layers[pose + 2]?.sort !== 'random';
  if (!pivot && !interleave) return null;
  const poseLayer = pose === null ? null : query.layers[pose + 1]!;
  const poseRank = poseLayer?.customOrder?.length ? customRank(poseLayer.customOrder) : null;
  const out = new Int32Array(found.length);
  if (!pivot) {
    interleaved(run.ix, found, null, pose, poseRank, out, 0);
    return out;
  }
  const all = Array.from({ length: found.length }, (_, i) => i);
  // The groups in a random order; inside a group the results keep together.
  const whole = keyTable(run.ix, null, v! - 1);
  const poseFree = pose === null ? whole : keyTable(run.ix, pose, v! - 1);
  const groupKeys = all.map((i) => {
    const f = run.ix.all[found.ids[i]!]!;
    return pose !== null && f.dirs.length > pose ? keyOf(run.ix, poseFree, f, pose, v! - 1) : keyOf(run.ix, whole, f, null, v! - 1);
  });
  let o = 0;
  for (const g of shuffle(groupedBy(run.ix, all, groupKeys))) o = interleaved(run.ix, found, g, pose, poseRank, out, o);
  return out;
}

/** A file's result record, kept for the next run while the notebook and layer are the same (records are never changed). */
function itemOf(ix: TreeIndex, id: number, layerIndex: number, notebookId: string): PrismelResultItem {
  const known = ix.items[id];
  if (known !== undefined && ix.itemLayers[id] === layerIndex) return known;
  const f = ix.all[id]!;
  const parent = f.dirs.length > 0 ? f.dirs[f.dirs.length - 1]! : f.root;
  if (!parent.folder) {
    const path = parent.node.path;
    const segments = path.split('/').filter(Boolean);
    parent.folder = { folderPath: path, folderName: segments[segments.length - 1] ?? '', folderDepth: segments.length };
  }
  const { folderPath, folderName, folderDepth } = parent.folder;
  const node = f.node;
  const item = {
    name: node.name,
    path: node.path,
    mimeType: getMimeType(node.name),
    size: node.size ?? '',
    folderPath,
    folderName,
    folderDepth,
    layerIndex,
    notebookId,
  };
  ix.items[id] = item;
  ix.itemLayers[id] = layerIndex;
  return item;
}

/**
 * The files the query selects from the tree, in the query's order, each with the notebook id.
 * A file's record may be the one an earlier run over the same tree returned: callers copy
 * a record before they change it.
 */
export function runPrismelQuery(query: PrismelQuery, tree: readonly TreeNode[], notebookId: string): PrismelResultItem[] {
  const first = query.layers[0];
  if (!first) return [];
  const ix = treeIndex(tree);
  const run: Run = {
    query,
    ix,
    chosen: query.layers.map((l) => (takesAll(l) ? null : new Set(l.selected.map(lower)))),
    custom: query.layers.map((l) => (l.sort === 'custom' ? customRank(l.customOrder) : null)),
  };
  const candidates = ordered(layerOneCandidates(tree, first.keyword), first);
  const sel = run.chosen[0];
  let chosen = sel ? candidates.filter((c) => sel.has(lower(c.path))) : candidates;
  const nameOf = nameIn(ix);
  const L = query.requireLeadLayer;
  if (L === 1) {
    const lead = leadFromSelection(first, nameOf) ?? firstByCustomOrder(chosen, first);
    chosen = lead === null ? [] : chosen.filter((c) => lower(c.name) === lower(lead));
  }
  const roots = chosen.map((c) => ix.roots.get(c)!);
  let results = found(roots.reduce((n, r) => n + r.fileCount, 0));
  if (query.layers.length === 1) {
    for (const root of roots) add(results, root.files, 0);
  } else {
    for (const root of roots) walk(run, root, 2, results);
  }
  if (L !== null && L >= 2 && L <= query.layers.length) results = leadFilter(run, results, roots, L, nameOf);
  const order = ordering(run, results);
  const { ids, layers } = results;
  // The kept records are of one notebook at a time.
  if (ix.itemsNotebook !== notebookId) {
    ix.items = new Array<PrismelResultItem | undefined>(ix.all.length);
    ix.itemsNotebook = notebookId;
  }
  const n = results.length;
  const out = new Array<PrismelResultItem>(n);
  for (let j = 0; j < n; j++) {
    const i = order ? order[j]! : j;
    out[j] = itemOf(ix, ids[i]!, layers[i]!, notebookId);
  }
  return out;
}

// ---- Names and saved paths

/** The name a save proposes: the keyword or the first note chosen, then up to three layer-2 names. */
export function defaultSaveName(layers: readonly PrismelLayer[], tree: readonly TreeNode[]): string {
  const first = layers[0];
  const keyword = (first?.keyword ?? '').trim();
  const nameOf = nameIn(treeIndex(tree));
  const head = keyword || (first && !takesAll(first) ? nameOf(first.selected[0]!) : '') || 'All';
  const second = layers[1];
  if (!second) return head;
  const names: string[] = [];
  if (!takesAll(second)) for (const name of second.selected.map(nameOf)) if (!names.some((n) => lower(n) === lower(name))) names.push(name);
  return `${head} × ${names.slice(0, 3).join('・') || 'All'}`;
}

const parts = (p: string) => p.split('/').filter((s) => s !== '' && s !== '.');

/** `path` resolved by its components (".." climbs), as components; null when it climbs above the root. */
function resolvedParts(path: string): string[] | null {
  const out: string[] = [];
  for (const s of parts(path)) {
    if (s !== '..') out.push(s);
    else if (out.length === 0) return null;
    else out.pop();
  }
  return out;
}

/**
 * The absolute form of a saved path, when it resolves by components to something inside the
 * notebook folder; relative paths are taken from the vault folder. Else null: a results file
 * that came from elsewhere cannot point at other files.
 */
export function resolveSavedPath(saved: string, notebookPath: string, vaultPath: string | null): string | null {
  if (typeof saved !== 'string' || saved === '') return null;
  const absolute = saved.startsWith('/');
  if (!absolute && !vaultPath) return null;
  const full = resolvedParts(absolute ? saved : `${vaultPath}/${saved}`);
  const base = resolvedParts(notebookPath);
  if (!full || !base || full.length <= base.length || base.some((s, i) => full[i] !== s)) return null;
  return `/${full.join('/')}`;
}

/** The path relative to the vault folder, or the path itself when it lies outside. */
export function vaultRelative(path: string, vaultPath: string | null): string {
  if (!vaultPath) return path;
  const base = vaultPath.replace(/\/+$/, '');
  return path.startsWith(`${base}/`) ? path.slice(base.length + 1) : path;
}

/** The query with its selection paths relative to the vault. */
export function queryForSaving(query: PrismelQuery, vaultPath: string | null): PrismelQuery {
  const rel = (ps: readonly string[] | undefined) => ps?.map((p) => vaultRelative(p, vaultPath));
  return {
    ...query,
    layers: query.layers.map((l) => ({ ...l, selected: rel(l.selected)!, ...(l.customOrder ? { customOrder: rel(l.customOrder) } : {}) })),
  };
}

/** A saved query with its paths absolute again; paths that leave the notebook folder are dropped. */
export function restoredQuery(query: PrismelQuery, notebookPath: string, vaultPath: string | null): PrismelQuery {
  const abs = (ps: readonly string[]) => ps.map((p) => resolveSavedPath(p, notebookPath, vaultPath)).filter((p): p is string => p !== null);
  return {
    ...query,
    layers: query.layers.map((l) => {
      const layer: PrismelLayer = { ...l, selected: abs(l.selected) };
      if (l.customOrder) layer.customOrder = abs(l.customOrder);
      return layer;
    }),
  };
}

/** Saved results with their paths taken from `relPath` (else `path`); those outside the notebook are dropped. */
export function restoredResults(items: readonly PrismelResultItem[], notebookPath: string, vaultPath: string | null): PrismelResultItem[] {
  const out: PrismelResultItem[] = [];
  for (const item of items) {
    const path =
      item.relPath !== undefined
        ? resolveSavedPath(item.relPath, notebookPath, vaultPath)
        : resolveSavedPath(item.path, notebookPath, null);
    if (path === null) continue;
    const folderPath = path.slice(0, path.lastIndexOf('/'));
    out.push({ ...item, path, folderPath, folderName: lastSegment(folderPath), folderDepth: folderPath.split('/').filter(Boolean).length });
  }
  return out;
}

/** The results with their vault-relative paths, as a save stores them. */
export const resultsForSaving = (items: readonly PrismelResultItem[], vaultPath: string | null): PrismelResultItem[] =>
  items.map((i) => ({ ...i, relPath: vaultRelative(i.path, vaultPath) }));
