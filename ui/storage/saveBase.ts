// The base registry of one window: for each note key, which stored row the editor's body
// came from (`rev` = its updated_at) and the SHA-256 of that body. A save sends this base
// with its write, so that the back end refuses a write over a row someone else changed.

import type { NoteBaseExpect } from '../client/records';

export const noteKey = (notebookId: string, noteId: string) => `${notebookId}::${noteId}`;

const hex = (buf: ArrayBuffer) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');

/** Lower-case hex SHA-256 of the UTF-8 bytes; the empty text counts as an empty paragraph. */
export async function bodySha256(body: string): Promise<string> {
  const bytes = new TextEncoder().encode(body === '' ? '<p></p>' : body);
  return hex(await globalThis.crypto.subtle.digest('SHA-256', bytes));
}

export type ConflictKind = 'superseded' | 'conflict';

export class NoteBaseConflictError extends Error {
  constructor(
    readonly kind: ConflictKind,
    readonly dbUpdatedAt: number | null,
    readonly dbContent: string | null,
    readonly dbTags: string | null,
  ) {
    super(`note_base_${kind}`);
    this.name = 'NoteBaseConflictError';
  }
}

interface BaseEntry {
  rev?: number;
  hash?: Promise<string>;
  epoch: number;
}

export type Expectation = { kind: 'superseded' } | { kind: 'expect'; expect: Required<NoteBaseExpect> };

export class BaseRegistry {
  private counter = 0;
  private readonly entries = new Map<string, BaseEntry>();
  // The hash of the last fallback body asked for, so that a save can start it early (beside
  // its first bridge calls) and its expectation, computed later, finds it done.
  private fallback: { body: string; hash: Promise<string> } | null = null;

  private fallbackHash(body: string): Promise<string> {
    if (this.fallback?.body !== body) this.fallback = { body, hash: bodySha256(body) };
    return this.fallback.hash;
  }

  /** Starts the hash an expectation for the key would need of the fallback body, if any. */
  warm(key: string, fallbackBody: string | undefined): void {
    if (fallbackBody !== undefined && !this.entries.get(key)?.hash) void this.fallbackHash(fallbackBody);
  }

  epochOf(key: string): number {
    return this.entries.get(key)?.epoch ?? 0;
  }
  revOf(key: string): number | undefined {
    return this.entries.get(key)?.rev;
  }

  /** A body was loaded (or adopted): `updatedAt` null when there is no stored row. */
  register(key: string, body: string, updatedAt: number | null): void {
    const entry: BaseEntry = { epoch: ++this.counter, hash: bodySha256(body) };
    if (updatedAt !== null) entry.rev = updatedAt;
    this.entries.set(key, entry);
  }

  attachRev(key: string, epoch: number, rev: number): void {
    const e = this.entries.get(key);
    if (e && e.epoch === epoch && e.rev === undefined && e.hash) e.rev = rev;
  }

  advanceRev(key: string, from: number, to: number): void {
    const e = this.entries.get(key);
    if (e && e.rev === from) e.rev = to;
  }

  /** After a stored save: only a save started under the current epoch may move the base. */
  record(key: string, epoch0: number, rev: number, hash: string): 'recorded' | 'superseded' {
    const e = this.entries.get(key);
    if ((e?.epoch ?? 0) !== epoch0) return 'superseded';
    this.entries.set(key, { epoch: epoch0, rev, hash: Promise.resolve(hash) });
    return 'recorded';
  }

  invalidateNotebook(notebookId: string): void {
    const prefix = `${notebookId}::`;
    for (const key of this.entries.keys()) if (key.startsWith(prefix)) this.entries.set(key, { epoch: ++this.counter });
  }

  invalidateAll(): void {
    for (const key of this.entries.keys()) this.entries.set(key, { epoch: ++this.counter });
  }

  async expectation(key: string, epoch0: number, fallbackBody: string | undefined): Promise<Expectation> {
    const e = this.entries.get(key);
    if ((e?.epoch ?? 0) !== epoch0) return { kind: 'superseded' };
    let expect: Required<NoteBaseExpect>;
    if (e?.hash) expect = { updated_at: e.rev ?? null, content_sha256: await e.hash };
    else if (fallbackBody !== undefined) expect = { updated_at: null, content_sha256: await this.fallbackHash(fallbackBody) };
    else expect = { updated_at: null, content_sha256: null };
    // The entry may have been replaced while the hash was computed.
    if (this.entries.get(key) !== e) return { kind: 'superseded' };
    return { kind: 'expect', expect };
  }
}

/** Whether an expectation describes this stored row. */
export async function expectationMatches(expect: Required<NoteBaseExpect>, row: { content: string; updated_at: number }): Promise<boolean> {
  if (expect.content_sha256 === null) return false;
  if (expect.content_sha256 !== (await bodySha256(row.content))) return false;
  return expect.updated_at === null || expect.updated_at === row.updated_at;
}
