// Getting a selected note's body into the store: the content cache is shown at once and
// then checked against the database row; without a usable cache the body comes from the
// database. Every database read has 10 s; a result is applied only while the record is
// still in the state the load started from.

import {
  batchReadNoteCache,
  noteCacheWrite,
  notesDbLoadNoteContent,
  notesDbLoadNoteUpdatedAt,
  notesDbUpdatePreview,
} from '../client/commands';
import { isEmptyBody, UNRECOVERABLE_MARKER } from '../client/noteBody';
import type { SessionClock } from '../client/sessions';
import { fs } from '../client/shell';
import { EMPTY_STORED_BODY } from './storedHtml';
import { openNotebookDb } from './noteBodies';
import { buildNoteCacheText, noteCachePath } from './saveCache';
import type { BodyLoadError } from '../state/records';
export type { BodyLoadError };

export const BODY_READ_LIMIT_MS = 10_000;
export const NOTE_CACHE_FRESH_MARGIN_MS = 2_000;
export const PREVIEW_LENGTH = 120;

export interface BodyRecord {
  id: string;
  notebookId: string;
  /** The empty text while not loaded. */
  content: string;
  preview: string;
  /** The note folder. */
  path: string;
  /** The notebook's root folder. */
  notebookPath: string;
  isEncrypted: boolean;
}

/** What the loader reads and changes in the store; each window's store plugs in. */
export interface BodyStorePorts {
  record(key: string): BodyRecord | undefined;
  setBody(key: string, body: string, preview: string): void;
  setSaved(key: string, body: string): void;
  setLoadError(key: string, error: BodyLoadError | null): void;
  setVerifyPending(key: string, pending: boolean): void;
  refreshEditor(key: string): void;
  /** The save pipeline's base of the note: the body it was read as and the row's rev when known. */
  registerBase(key: string, body: string, rev?: number): void;
  attachRev(key: string, rev: number): void;
  notebookUsable(notebookId: string): boolean;
  viewOnly(notebookId: string): boolean;
}

/** The reads, real by default; tests put a hanging one in as a fault. */
export interface BodyReads {
  readCache(record: BodyRecord): Promise<{ body: string; mtime: number } | null>;
  readUpdatedAt(record: BodyRecord): Promise<number | null>;
  readBody(record: BodyRecord): Promise<string | null>;
}

const cachePath = (r: BodyRecord) => noteCachePath(r.path, r.isEncrypted);
const openDb = (r: BodyRecord) => openNotebookDb({ id: r.notebookId, path: r.notebookPath, isEncrypted: r.isEncrypted });

/** The body a cache file's text holds. */
export function parseCacheText(text: string): string {
  try {
    const v = JSON.parse(text) as { version?: unknown; content?: unknown };
    if (v && typeof v === 'object' && typeof v.content === 'string') return v.content;
  } catch {
    // not the JSON form: the text is the body
  }
  return text;
}

export const realBodyReads: BodyReads = {
  async readCache(r) {
    const path = cachePath(r);
    const [item] = await batchReadNoteCache({ cachePaths: [path], notebookId: r.isEncrypted ? r.notebookId : null });
    if (!item || item.content === null) return null;
    const { mtime } = await fs.stat(path);
    return { body: parseCacheText(item.content), mtime };
  },
  async readUpdatedAt(r) {
    await openDb(r);
    return notesDbLoadNoteUpdatedAt(r.notebookPath, { noteId: r.id });
  },
  async readBody(r) {
    await openDb(r);
    return notesDbLoadNoteContent(r.notebookPath, { noteId: r.id });
  },
};

// A body's markup taken out: images and block ends become spaces, other tags go.
const withoutMarkup = (html: string) =>
  html
    .replace(/<img\b[^>]*>/gi, ' ')
    .replace(/<\/(?:p|h[1-6]|li|div|tr|blockquote|pre)\s*>|<br\s*\/?>/gi, ' ')
    .replace(/<[^>]*>/g, '');

// The text with its entities read and each run of white space made one space.
const readText = (text: string) =>
  text
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ');

// Whether every "<" of the text is closed by a ">" before the next "<", and no ">" stands alone.
function tagsClosed(html: string): boolean {
  let open = false;
  for (let i = 0; i < html.length; i++) {
    const c = html.charCodeAt(i);
    if (c === 60) {
      if (open) return false;
      open = true;
    } else if (c === 62) {
      if (!open) return false;
      open = false;
    }
  }
  return !open;
}

// Where a long body is first cut for its preview; each further try reads four times as far.
const PREVIEW_SCAN = 8_192;

// The preview of a long body read from its start alone; null when that cannot be sure to
// give what the whole body gives. A cut before a "<", with every tag before it closed, leaves
// each replacement above wholly on one side; an entity or a run of spaces at the cut can
// differ only at its end, past the characters kept.
function previewOfStart(body: string, length: number): string | null {
  for (let scan = Math.max(PREVIEW_SCAN, length * 16); scan < body.length; scan *= 4) {
    const cut = body.indexOf('<', scan);
    if (cut < 0) return null;
    const head = body.slice(0, cut);
    if (!tagsClosed(head)) return null;
    const text = withoutMarkup(head);
    if (text.slice(-5).includes('&')) continue;
    const read = readText(text).trimStart();
    if (read.trimEnd().length > length) return read.slice(0, length);
  }
  return null;
}

/** The first 120 characters (or `length`) of a body's plain text. */
export function previewOf(body: string, length = PREVIEW_LENGTH): string {
  return previewOfStart(body, length) ?? readText(withoutMarkup(body)).trim().slice(0, length);
}

const isCacheFresh = (mtime: number, updatedAt: number) => mtime >= updatedAt - NOTE_CACHE_FRESH_MARGIN_MS;

export type FillResult = 'applied' | 'failed' | 'stale';

export class NoteBodyLoader {
  private gen = 0;
  private verifications = new Map<string, { gen: number; shown: string; cacheMtime: number }>();

  constructor(
    private readonly store: BodyStorePorts,
    private readonly clock: Pick<SessionClock, 'setTimeout' | 'clearTimeout'>,
    private readonly reads: BodyReads = realBodyReads,
  ) {}

  /** The read, or "timeout" when it has not answered within the limit. */
  private within<T>(p: Promise<T>): Promise<T | 'timeout'> {
    return new Promise((resolve, reject) => {
      const timer = this.clock.setTimeout(() => resolve('timeout'), BODY_READ_LIMIT_MS);
      p.then(
        (v) => {
          this.clock.clearTimeout(timer);
          resolve(v);
        },
        (e: unknown) => {
          this.clock.clearTimeout(timer);
          reject(e);
        },
      );
    });
  }

  /** Loads the body of a selected note whose record is still empty. */
  async load(key: string): Promise<FillResult> {
    const record = this.store.record(key);
    if (!record || record.content !== '') return 'stale';
    this.store.setLoadError(key, null);
    this.store.setVerifyPending(key, false);
    let cached: { body: string; mtime: number } | null;
    try {
      cached = await this.reads.readCache(record);
    } catch {
      cached = null;
    }
    const now = this.store.record(key);
    if (
      cached &&
      !isEmptyBody(cached.body) &&
      cached.body !== UNRECOVERABLE_MARKER &&
      this.store.notebookUsable(record.notebookId) &&
      now &&
      now.content === ''
    ) {
      this.store.registerBase(key, cached.body);
      this.store.setBody(key, cached.body, previewOf(cached.body));
      this.store.setSaved(key, cached.body);
      this.store.setVerifyPending(key, true);
      const gen = ++this.gen;
      this.verifications.set(key, { gen, shown: cached.body, cacheMtime: cached.mtime });
      await this.verify(key, gen);
      return 'applied';
    }
    return this.fill(key, 'load');
  }

  /** Fills an empty record, or replaces the cached body shown, from the database row. */
  private async fill(key: string, failure: BodyLoadError, replacing?: string): Promise<FillResult> {
    const record = this.store.record(key);
    if (!record) return 'stale';
    const stillAsStarted = () => {
      const r = this.store.record(key);
      return !!r && (replacing === undefined ? r.content === '' : r.content === replacing);
    };
    try {
      const rev = await this.within(this.reads.readUpdatedAt(record));
      const body = rev === 'timeout' ? 'timeout' : await this.within(this.reads.readBody(record));
      if (rev === 'timeout' || body === 'timeout') throw new Error('timeout');
      if (!stillAsStarted()) return 'stale';
      const shown = !body || body === '' ? EMPTY_STORED_BODY : body;
      this.store.registerBase(key, body ?? '', rev ?? undefined);
      const preview = previewOf(shown);
      const hadPreview = record.preview !== '';
      this.store.setBody(key, shown, preview);
      this.store.setSaved(key, shown);
      this.store.setLoadError(key, null);
      if (replacing !== undefined) this.store.refreshEditor(key);
      if (!hadPreview && !this.store.viewOnly(record.notebookId)) {
        await notesDbUpdatePreview(record.notebookPath, { noteId: record.id, preview }).catch(() => undefined);
      }
      if (body) {
        const text = await buildNoteCacheText(body, record.isEncrypted ? record.notebookId : null);
        await noteCacheWrite({ path: cachePath(record), text, createOnly: true }).catch(() => undefined);
      }
      return 'applied';
    } catch {
      if (stillAsStarted()) this.store.setLoadError(key, failure);
      return 'failed';
    }
  }

  private async verify(key: string, gen: number): Promise<void> {
    const entry = this.verifications.get(key);
    const record = this.store.record(key);
    if (!entry || entry.gen !== gen || !record) return;
    const showing = () => this.verifications.get(key)?.gen === gen && this.store.record(key)?.content === entry.shown;
    let keepPending = false;
    try {
      const rev = await this.within(this.reads.readUpdatedAt(record));
      if (rev === 'timeout') {
        if (showing()) {
          this.store.setLoadError(key, 'verify');
          keepPending = true;
        }
        return;
      }
      if (!showing()) return;
      if (rev === null || isCacheFresh(entry.cacheMtime, rev)) {
        if (rev !== null) this.store.attachRev(key, rev);
        return;
      }
      const result = await this.fill(key, 'verify', entry.shown);
      keepPending = result === 'failed';
    } catch {
      if (showing()) {
        this.store.setLoadError(key, 'verify');
        keepPending = true;
      }
    } finally {
      if (!keepPending && this.verifications.get(key)?.gen === gen) {
        this.verifications.delete(key);
        this.store.setVerifyPending(key, false);
      }
    }
  }

  /** Repeats a failed fill, or a failed check while the cached body is still shown. */
  async retry(key: string): Promise<FillResult> {
    const record = this.store.record(key);
    if (!record) return 'stale';
    const entry = this.verifications.get(key);
    if (entry && record.content === entry.shown) {
      this.store.setLoadError(key, null);
      const gen = ++this.gen;
      this.verifications.set(key, { ...entry, gen });
      await this.verify(key, gen);
      return 'applied';
    }
    return record.content === '' ? this.fill(key, 'load') : 'stale';
  }
}
