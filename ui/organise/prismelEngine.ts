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

const isImage = (n: TreeNode) => n.kind === 'file' && (n.type === 'image' || getMimeType(n.name).startsWith('image/'));
const filesOf = (n: TreeNode) => (n.children ?? []).filter((c) => c.kind === 'file');
const foldersOf = (n: TreeNode) => (n.children ?? []).filter((c) => c.kind === 'folder');

/** The nodes of a tree by lower-cased path, and whether each folder holds a file somewhere below. */
export interface TreeIndex {
  byPath: Map<string, TreeNode>;
  holdsFile: WeakSet<TreeNode>;
}

const indexes = new WeakMap<readonly TreeNode[], TreeIndex>();

/** The lookup table of a tree, made once per tree. */
export function treeIndex(tree: readonly TreeNode[]): TreeIndex {
  const known = indexes.get(tree);
  if (known) return known;
  const byPath = new Map<string, TreeNode>();
  const holdsFile = new WeakSet<TreeNode>();
  const visit = (n: TreeNode): boolean => {
    byPath.set(lower(n.path), n);
    if (n.kind === 'file') return true;
    let any = false;
    for (const c of n.children ?? []) any = visit(c) || any;
    if (any) holdsFile.add(n);
    return any;
  };
  for (const n of tree) visit(n);
  const made = { byPath, holdsFile };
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

const sortedByName = (nodes: readonly TreeNode[]) => [...nodes].sort((a, b) => byCollation(a.name, b.name));
const filesInOrder = (nodes: readonly TreeNode[], layer: PrismelLayer) => (layer.sort === 'random' ? shuffle(nodes) : sortedByName(nodes));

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
  const folders = () => foldersOf(n).filter((c) => index.holdsFile.has(c));
  switch (type) {
    case 'image':
      return filesOf(n).filter(isImage);
    case 'file':
      return filesOf(n);
    case 'all':
      return [...folders(), ...filesOf(n)];
    default:
      return folders();
  }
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
const nameIn = (index: TreeIndex) => (p: string) => index.byPath.get(lower(p))?.name ?? lastSegment(p);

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
      .map((p) => index.byPath.get(lower(p)))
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
    out.push(ordered(list.map((c) => ({ ...c, path: c.paths[0]! })), layer, false).map(({ path: _path, ...c }) => c));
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
  const requireLeadLayer = fileType && (query.requireLeadLayer === layerNo || query.requireLeadLayer === layerNo + 1) ? null : query.requireLeadLayer;
  return { ...query, layers, requireLeadLayer };
}

// ---- The walk

interface Found {
  node: TreeNode;
  root: TreeNode;
  /** The folders between the layer-1 folder and the file, outermost first. */
  dirs: TreeNode[];
  layerIndex: number;
}

function narrow(nodes: readonly TreeNode[], layer: PrismelLayer): TreeNode[] {
  if (takesAll(layer)) return [...nodes];
  const sel = new Set(layer.selected.map(lower));
  return nodes.filter((n) => sel.has(lower(n.path)));
}

function walk(query: PrismelQuery, folder: TreeNode, root: TreeNode, dirs: readonly TreeNode[], k: number, out: Found[]): void {
  const layer = query.layers[k - 1]!;
  const push = (node: TreeNode, at: readonly TreeNode[], layerIndex: number) => out.push({ node, root, dirs: [...at], layerIndex });
  if (layer.type === 'image' || layer.type === 'file') {
    const files = filesOf(folder).filter((f) => layer.type === 'file' || isImage(f));
    for (const f of narrow(filesInOrder(files, layer), layer)) push(f, dirs, k - 1);
    return;
  }
  if (layer.type === 'all') for (const f of narrow(filesInOrder(filesOf(folder), layer), layer)) push(f, dirs, k - 1);
  const last = k === query.layers.length;
  const next = query.layers[k];
  for (const sub of narrow(ordered(foldersOf(folder), layer), layer)) {
    const at = [...dirs, sub];
    if (last) {
      for (const f of sortedByName(filesOf(sub))) push(f, at, k - 1);
      continue;
    }
    walk(query, sub, root, at, k + 1, out);
    if (next?.type === 'folder' && !query.finalLayerOnly) for (const f of sortedByName(filesOf(sub).filter(isImage))) push(f, at, k - 1);
  }
}

/** The lower-cased names from the layer-1 folder to the file, leaving out the folder at `skip`. */
const keyOf = (f: Found, skip: number | null, upTo = f.dirs.length + 1) =>
  lower([f.root.path, ...[...f.dirs, f.node].slice(0, upTo).flatMap((n, i) => (i === skip ? [] : [n.name]))].join('/'));

/** Keeps the results whose subject also occurs with the lead folder at the lead layer's depth. */
function leadFilter(found: Found[], query: PrismelQuery, roots: readonly TreeNode[], L: number, nameOf: (path: string) => string): Found[] {
  const layer = query.layers[L - 1];
  if (!layer) return found;
  const depth = L - 2;
  let lead = leadFromSelection(layer, nameOf);
  if (lead === null) {
    // The layer-L folder names below the chosen layer-1 folders.
    const names: TreeNode[] = [];
    const collect = (n: TreeNode, d: number) => {
      for (const c of foldersOf(n)) {
        if (d === depth) names.push(c);
        else collect(c, d + 1);
      }
    };
    for (const r of roots) collect(r, 0);
    lead = firstByCustomOrder(names, layer);
  }
  if (lead === null) return [];
  const deep = found.filter((f) => f.dirs.length > depth);
  const subjects = new Set(deep.filter((f) => lower(f.dirs[depth]!.name) === lower(lead)).map((f) => keyOf(f, depth)));
  return deep.filter((f) => subjects.has(keyOf(f, depth)));
}

function ordering(found: Found[], query: PrismelQuery): Found[] {
  const n = query.layers.length;
  const p = query.poseLayer;
  const pose = p !== null && p >= 2 && p <= n ? p - 2 : null;
  const v = query.pivotLayer;
  const pivot = v !== null && v >= 1 && v <= n;
  const next = pose === null ? undefined : query.layers[pose + 2];
  const interleave = n >= 3 && pose !== null && next?.sort !== 'random';
  if (!pivot && !interleave) return found;
  // The keys of each result, made once: the sorts below compare them many times.
  const rows = found.map((f, i) => {
    const poseNode = pose !== null && f.dirs.length > pose ? f.dirs[pose]! : null;
    const skip = poseNode ? pose : null;
    return { f, i, poseNode, poseFree: keyOf(f, skip), group: pivot ? keyOf(f, skip, v! - 1) : '', first: 0, groupRank: 0 };
  });
  const firstSeen = new Map<string, number>();
  for (const r of rows) {
    if (!firstSeen.has(r.poseFree)) firstSeen.set(r.poseFree, r.i);
    r.first = firstSeen.get(r.poseFree)!;
  }
  const poseLayer = pose === null ? null : query.layers[pose + 1]!;
  const poseRank = poseLayer?.customOrder?.length ? customRank(poseLayer.customOrder) : null;
  type Row = (typeof rows)[number];
  const within = (a: Row, b: Row): number => {
    if (a.first !== b.first) return a.first - b.first;
    if (a.poseNode && b.poseNode) {
      if (poseRank) {
        const ra = poseRank(a.poseNode.path);
        const rb = poseRank(b.poseNode.path);
        if (ra !== rb) return ra < rb ? -1 : 1;
      }
      const c = byCollation(a.poseNode.name, b.poseNode.name);
      if (c !== 0) return c;
    }
    return byCollation(a.f.node.name, b.f.node.name);
  };
  if (pivot) {
    // The groups in a random order; inside a group the results keep together.
    const rank = new Map(shuffle([...new Set(rows.map((r) => r.group))]).map((k, i) => [k, i]));
    for (const r of rows) r.groupRank = rank.get(r.group)!;
    return rows.sort((a, b) => a.groupRank - b.groupRank || within(a, b)).map((r) => r.f);
  }
  return rows.sort(within).map((r) => r.f);
}

function itemOf(f: Found, notebookId: string): PrismelResultItem {
  const folderPath = f.node.path.slice(0, f.node.path.lastIndexOf('/'));
  return {
    name: f.node.name,
    path: f.node.path,
    mimeType: getMimeType(f.node.name),
    size: f.node.size ?? '',
    folderPath,
    folderName: lastSegment(folderPath),
    folderDepth: folderPath.split('/').filter(Boolean).length,
    layerIndex: f.layerIndex,
    notebookId,
  };
}

/** The files the query selects from the tree, in the query's order, each with the notebook id. */
export function runPrismelQuery(query: PrismelQuery, tree: readonly TreeNode[], notebookId: string): PrismelResultItem[] {
  const first = query.layers[0];
  if (!first) return [];
  const candidates = ordered(layerOneCandidates(tree, first.keyword), first);
  let chosen = takesAll(first) ? candidates : (() => {
    const sel = new Set(first.selected.map(lower));
    return candidates.filter((c) => sel.has(lower(c.path)));
  })();
  const nameOf = nameIn(treeIndex(tree));
  const L = query.requireLeadLayer;
  if (L === 1) {
    const lead = leadFromSelection(first, nameOf) ?? firstByCustomOrder(chosen, first);
    chosen = lead === null ? [] : chosen.filter((c) => lower(c.name) === lower(lead));
  }
  let found: Found[] = [];
  if (query.layers.length === 1) {
    for (const root of chosen) for (const f of sortedByName(filesOf(root))) found.push({ node: f, root, dirs: [], layerIndex: 0 });
  } else {
    for (const root of chosen) walk(query, root, root, [], 2, found);
  }
  if (L !== null && L >= 2 && L <= query.layers.length) found = leadFilter(found, query, chosen, L, nameOf);
  return ordering(found, query).map((f) => itemOf(f, notebookId));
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
  return { ...query, layers: query.layers.map((l) => ({ ...l, selected: rel(l.selected)!, ...(l.customOrder ? { customOrder: rel(l.customOrder) } : {}) })) };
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
    const path = item.relPath !== undefined ? resolveSavedPath(item.relPath, notebookPath, vaultPath) : resolveSavedPath(item.path, notebookPath, null);
    if (path === null) continue;
    const folderPath = path.slice(0, path.lastIndexOf('/'));
    out.push({ ...item, path, folderPath, folderName: lastSegment(folderPath), folderDepth: folderPath.split('/').filter(Boolean).length });
  }
  return out;
}

/** The results with their vault-relative paths, as a save stores them. */
export const resultsForSaving = (items: readonly PrismelResultItem[], vaultPath: string | null): PrismelResultItem[] => items.map((i) => ({ ...i, relPath: vaultRelative(i.path, vaultPath) }));
