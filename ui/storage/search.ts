// The in-memory search over every plain or unlocked notebook: the index of plain body
// texts (kept between sessions by `updatedAt`) and the ranked results of `searchNotes`.

import type { AppStore } from '../state/store';
import { perStore } from './perStore';
import { notesDbLoadNoteContent } from '../client/commands';
import { loadNotesFromDb, type NoteEntry } from '../state/noteEntry';
import { findNotebook, isEncryptedNotebook, pagingServices, type ListNotebook } from './paging';
import { eachLimited } from './bulk';
import type { SearchIndexEntry } from '../state/records';
export type { SearchIndexEntry };

export const SEARCH_TEXT_LIMIT = 10_000;
export const SEARCH_RESULT_LIMIT = 60;
const BODY_READS_AT_ONCE = 4;
const SNIPPET_BEFORE = 30;
const SNIPPET_AFTER = 90;

export type MatchType = 'title' | 'tag' | 'content';

export interface SearchResult {
  note: NoteEntry;
  notebookName: string;
  matchType: MatchType;
  snippet: string;
}

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

function decodeEntities(s: string): string {
  return s.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (m, body: string) => {
    if (body[0] === '#') {
      const code = body[1] === 'x' || body[1] === 'X' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return Number.isFinite(code) && code >= 0 && code <= 0x10ffff ? String.fromCodePoint(code) : m;
    }
    return ENTITIES[body.toLowerCase()] ?? m;
  });
}

/** A body as searchable text: tags and pre blocks become spaces, entities decoded, lower case, capped. */
export function searchPlainText(html: string): string {
  const text = decodeEntities(html.replace(/<pre\b[^>]*>[\s\S]*?<\/pre>/gi, ' ').replace(/<[^>]*>/g, ' '))
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();
  return text.slice(0, SEARCH_TEXT_LIMIT);
}

function snippetAround(text: string, at: number, len: number): string {
  const start = Math.max(0, at - SNIPPET_BEFORE);
  const end = Math.min(text.length, at + len + SNIPPET_AFTER);
  return `${start > 0 ? '…' : ''}${text.slice(start, end).trim()}${end < text.length ? '…' : ''}`;
}

export interface SearchItem {
  note: NoteEntry;
  notebookName: string;
  text: string;
}

export const escapePattern = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * Ranks the matches of `query` among `list` (read through `view`): title, then tag, then
 * body matches, in list order within a type, 60 at most. Only what can still make the cut
 * is kept (copied, as `view` may reuse its object), and snippets are made for the results alone.
 */
export function rankMatches<T>(query: string, list: readonly T[], view: (item: T) => SearchItem | null): SearchResult[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [];
  // Case-insensitive tests, so titles and tags need no lower-cased copies.
  const re = new RegExp(escapePattern(q), 'i');
  const titles: SearchItem[] = [];
  const tags: SearchItem[] = [];
  const bodies: { item: SearchItem; at: number }[] = [];
  for (const entry of list) {
    const it = view(entry);
    if (!it) continue;
    if (re.test(it.note.title)) {
      titles.push({ ...it });
      if (titles.length >= SEARCH_RESULT_LIMIT) break;
      continue;
    }
    if (titles.length + tags.length >= SEARCH_RESULT_LIMIT) continue;
    if (it.note.tags.some((t) => re.test(t))) {
      tags.push({ ...it });
      continue;
    }
    if (titles.length + tags.length + bodies.length >= SEARCH_RESULT_LIMIT) continue;
    const at = it.text.indexOf(q);
    if (at >= 0) bodies.push({ item: { ...it }, at });
  }
  const out: SearchResult[] = titles.map((it) => ({
    note: it.note,
    notebookName: it.notebookName,
    matchType: 'title' as const,
    snippet: '',
  }));
  for (const it of tags) {
    const snippet = it.note.tags
      .filter((t) => re.test(t))
      .map((t) => `#${t}`)
      .join('  ');
    out.push({ note: it.note, notebookName: it.notebookName, matchType: 'tag', snippet });
  }
  for (const { item, at } of bodies)
    out.push({ note: item.note, notebookName: item.notebookName, matchType: 'content', snippet: snippetAround(item.text, at, q.length) });
  return out.slice(0, SEARCH_RESULT_LIMIT);
}

export interface SearchServices {
  beginSearchSession(): Promise<void>;
  refreshNotebook(notebookId: string): Promise<void>;
  /** Every readable notebook's part again (through the store's `_refreshSearchSegment`); the others' dropped. */
  refreshAll(): Promise<void>;
  searchNotes(query: string): Promise<SearchResult[]>;
  /** Records that a note's body changed in memory. */
  markBodyChanged(notebookId: string, noteId: string): void;
}

export const searchServices = perStore((store): SearchServices => createSearchServices(store));

function createSearchServices(store: AppStore): SearchServices {
  const refreshing = new Map<string, Promise<void>>();
  let session: Promise<void> | null = null;
  const index = () => store.getState()._searchIndex;
  const notebooks = () => store.getState().notebooks as ListNotebook[];
  const readable = (nb: ListNotebook) => !isEncryptedNotebook(nb) || store.getState().isNotebookUnlocked(nb.id);

  async function refresh(nb: ListNotebook): Promise<void> {
    const entries = await loadNotesFromDb(nb.path, nb.id, {
      isEncrypted: isEncryptedNotebook(nb),
      skipNoteinfo: true,
      deriveThumbnails: false,
    });
    const previous = new Map((index() ?? []).filter((e) => e.note.notebookId === nb.id).map((e) => [e.note.id, e]));
    const name = nb.name ?? '';
    const stale: SearchIndexEntry[] = [];
    const built: SearchIndexEntry[] = entries.map((note) => {
      const old = previous.get(note.id);
      if (old && old.rev === note.updatedAt) return { note, notebookName: name, plain: old.plain, rev: old.rev };
      const fresh = { note, notebookName: name, plain: '', rev: note.updatedAt };
      stale.push(fresh);
      return fresh;
    });
    await eachLimited(stale, BODY_READS_AT_ONCE, async (e) => {
      try {
        const body = await notesDbLoadNoteContent(nb.path, { noteId: e.note.id });
        e.plain = body == null ? '' : searchPlainText(body);
      } catch {
        e.plain = previous.get(e.note.id)?.plain ?? '';
      }
    });
    if (!readable(nb)) return;
    const others = (index() ?? []).filter((e) => e.note.notebookId !== nb.id);
    store.setState({ _searchIndex: [...others, ...built] });
  }

  function refreshNotebook(notebookId: string): Promise<void> {
    const nb = findNotebook(store, notebookId);
    if (!nb || !readable(nb)) return Promise.resolve();
    const key = `${nb.id}\n${nb.path}`;
    const running = refreshing.get(key);
    if (running) return running;
    const p = refresh(nb)
      .catch((err) => console.warn('[search] index refresh failed:', err))
      .finally(() => refreshing.delete(key));
    refreshing.set(key, p);
    return p;
  }

  async function refreshAll(): Promise<void> {
    for (const nb of notebooks()) if (readable(nb)) await store.getState()._refreshSearchSegment(nb.id);
    const keep = new Set(
      notebooks()
        .filter(readable)
        .map((n) => n.id),
    );
    store.setState({ _searchIndex: (index() ?? []).filter((e) => keep.has(e.note.notebookId)) });
  }

  function beginSearchSession(): Promise<void> {
    if (index() === null) store.setState({ _searchIndex: [] });
    session = store.getState()._refreshSearchIndexAll();
    return session;
  }

  function applyDirty() {
    const dirty = store.getState()._searchIndexDirtyIds;
    const idx = index();
    if (!idx || dirty.size === 0) return;
    const bodies = new Map(
      store
        .getState()
        .notes.filter((n) => n.content !== '')
        .map((n) => [`${n.notebookId}:${n.id}`, n.content]),
    );
    store.setState({
      _searchIndex: idx.map((e) => {
        const k = `${e.note.notebookId}:${e.note.id}`;
        const body = dirty.has(k) ? bodies.get(k) : undefined;
        return body === undefined ? e : { note: e.note, notebookName: e.notebookName, plain: searchPlainText(body) };
      }),
      _searchIndexDirtyIds: new Set(),
    });
  }

  async function searchNotes(query: string): Promise<SearchResult[]> {
    if (query.trim() === '') return [];
    if (!session) void beginSearchSession();
    await pagingServices(store).promoteCurrentNotebookToFullLoad();
    applyDirty();
    const idx = index();
    const ok = new Set(
      notebooks()
        .filter(readable)
        .map((n) => n.id),
    );
    const names = new Map(notebooks().map((n) => [n.id, n.name ?? '']));
    if (idx && idx.length > 0) {
      const item: SearchItem = { note: null as unknown as NoteEntry, notebookName: '', text: '' };
      // One view object reused for the scan; the results copy what they keep.
      return rankMatches(query, idx, (e) => {
        if (!ok.has(e.note.notebookId)) return null;
        item.note = e.note;
        item.notebookName = e.notebookName;
        item.text = e.plain;
        return item;
      });
    }
    const list = store.getState().notes;
    return rankMatches(query, list, (n) =>
      ok.has(n.notebookId) ? { note: n, notebookName: names.get(n.notebookId) ?? '', text: n.preview.toLowerCase() } : null,
    );
  }

  function markBodyChanged(notebookId: string, noteId: string) {
    if (index() === null) return;
    const dirty = new Set(store.getState()._searchIndexDirtyIds);
    dirty.add(`${notebookId}:${noteId}`);
    store.setState({ _searchIndexDirtyIds: dirty });
  }

  return { beginSearchSession, refreshNotebook, refreshAll, searchNotes, markBodyChanged };
}
