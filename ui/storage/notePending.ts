// Note updates read in the background (bodies of notes never opened, their resource lists)
// are gathered per note key and merged into the store together, 50 ms after the last one,
// so that a burst of reads makes one store change. A body is merged only into a record
// that is still unloaded; a body merged that way becomes the note's save base.

import type { SessionClock } from '../client/sessions';

export const PENDING_MERGE_MS = 50;

export interface PendingUpdate {
  fields: Record<string, unknown>;
  /** The row the body came from, registered as the base when the body is merged. */
  base?: { body: string; rev: number | null };
}

export interface PendingPorts {
  /** The record's current body, or undefined when the store no longer has it. */
  contentOf(key: string): string | undefined;
  patch(updates: Map<string, Record<string, unknown>>): void;
  registerBase(key: string, body: string, rev: number | null, shown: string): void;
}

export class PendingNoteUpdates {
  private readonly queued = new Map<string, PendingUpdate>();
  private timer: unknown = null;

  constructor(
    private readonly ports: PendingPorts,
    private readonly clock: Pick<SessionClock, 'setTimeout' | 'clearTimeout'>,
  ) {}

  queue(key: string, update: PendingUpdate): void {
    const before = this.queued.get(key);
    this.queued.set(key, { fields: { ...before?.fields, ...update.fields }, base: update.base ?? before?.base });
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = this.clock.setTimeout(() => this.flush(), PENDING_MERGE_MS);
  }

  get size(): number {
    return this.queued.size;
  }

  /** Merges everything queued now. */
  flush(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    if (this.queued.size === 0) return;
    const batch = [...this.queued];
    this.queued.clear();
    const patches = new Map<string, Record<string, unknown>>();
    const filled: [string, PendingUpdate][] = [];
    for (const [key, update] of batch) {
      const current = this.ports.contentOf(key);
      if (current === undefined) continue;
      const fields = { ...update.fields };
      if ('content' in fields && current !== '') {
        // The record got its body meanwhile (loaded or edited): that one stays.
        delete fields.content;
        delete fields.preview;
        delete fields.hasImage;
      } else if ('content' in fields && update.base) {
        filled.push([key, update]);
      }
      if (Object.keys(fields).length > 0) patches.set(key, fields);
    }
    if (patches.size > 0) this.ports.patch(patches);
    for (const [key, update] of filled) this.ports.registerBase(key, update.base!.body, update.base!.rev, update.fields.content as string);
  }
}
