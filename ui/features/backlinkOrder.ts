// The backlinks of the shown note with their manual order: one load or save at a time, a
// newer load wins, loads asked for during a save wait for it, and a reorder is shown at
// once and saved in the background into the database and the order mirror.

import { buildBacklinkOrderScope } from '../client/errors';
import type { BacklinkRow, CustomOrderRank } from '../client/records';
import { backlinkDisplayOrder, mergeReorder, savedOrderFromRanks } from './noteInfo';

export interface BacklinkTarget {
  notebookId: string;
  notebookPath: string;
  noteId: string;
  encrypted: boolean;
}

export interface BacklinkState {
  notebookId: string;
  noteId: string;
  /** In query order. */
  rows: BacklinkRow[];
  /** Ids in shown order. */
  display: string[];
  /** Both the backlinks and the saved order could be read. */
  orderReadable: boolean;
  hasSaved: boolean;
}

export interface BacklinkPorts {
  getBacklinks(t: BacklinkTarget): Promise<BacklinkRow[]>;
  loadRanks(t: BacklinkTarget, scope: string): Promise<CustomOrderRank[]>;
  /** Opens the notebook's database for a write. */
  open(t: BacklinkTarget): Promise<void>;
  saveOrder(t: BacklinkTarget, scope: string, noteIds: string[]): Promise<void>;
  /** The notebook's data is of a newer version (or otherwise read-only) now. */
  readOnly(t: BacklinkTarget): boolean;
}

const sameTarget = (a: BacklinkTarget | null, b: BacklinkTarget | null) =>
  a !== null && b !== null && a.noteId === b.noteId && a.notebookId === b.notebookId;

export class BacklinkOrder {
  state: BacklinkState | null = null;
  private target: BacklinkTarget | null = null;
  private seq = 0;
  private busy = false;
  /** The running save, for callers that wait on it. */
  saving: Promise<void> = Promise.resolve();

  constructor(
    private readonly ports: BacklinkPorts,
    private readonly changed: (s: BacklinkState | null) => void,
  ) {}

  private show(s: BacklinkState | null) {
    this.state = s;
    this.changed(s);
  }

  /** Shows another note (or none); also asked for again when the database changed elsewhere. */
  request(target: BacklinkTarget | null): Promise<void> {
    if (!sameTarget(target, this.target)) this.show(null);
    this.target = target;
    // Held until the running save ends, which loads the latest target.
    if (this.busy) return this.saving;
    return this.load();
  }

  private async load(): Promise<void> {
    const t = this.target;
    const n = ++this.seq;
    if (!t) return;
    const scope = buildBacklinkOrderScope(t.noteId)!;
    const [links, ranks] = await Promise.allSettled([this.ports.getBacklinks(t), this.ports.loadRanks(t, scope)]);
    if (n !== this.seq) return;
    const rows = links.status === 'fulfilled' ? links.value : [];
    const saved = ranks.status === 'fulfilled' ? savedOrderFromRanks(ranks.value) : [];
    this.show({
      notebookId: t.notebookId,
      noteId: t.noteId,
      rows,
      display: backlinkDisplayOrder(
        saved,
        rows.map((r) => r.id),
      ),
      orderReadable: links.status === 'fulfilled' && ranks.status === 'fulfilled',
      hasSaved: saved.length > 0,
    });
  }

  /** Whether the shown list may be reordered by hand. */
  canReorder(): boolean {
    const s = this.state;
    const t = this.target;
    return s !== null && t !== null && s.orderReadable && s.noteId === t.noteId && s.notebookId === t.notebookId && !this.ports.readOnly(t);
  }

  /** A new shown order: shown at once, then saved with the slots of hidden ids kept. */
  reorder(next: readonly string[]): boolean {
    const s = this.state;
    const t = this.target;
    if (!s || !t || !this.canReorder() || this.busy) return false;
    if (next.length === s.display.length && next.every((id, i) => id === s.display[i])) return false;
    const shown = s.display;
    this.show({ ...s, display: [...next] });
    this.run(t, async (scope) => {
      await this.ports.open(t);
      const saved = savedOrderFromRanks(await this.ports.loadRanks(t, scope));
      if (this.ports.readOnly(t)) return;
      await this.ports.saveOrder(t, scope, mergeReorder(saved, shown, next));
    });
    return true;
  }

  /** Drops the manual order, which brings back the query order. */
  reset(forNoteId: string): boolean {
    const s = this.state;
    const t = this.target;
    if (!s || !t || this.busy || !s.hasSaved || t.noteId !== forNoteId || this.ports.readOnly(t)) return false;
    this.run(t, async (scope) => {
      await this.ports.open(t);
      await this.ports.saveOrder(t, scope, []);
    });
    return true;
  }

  private run(t: BacklinkTarget, work: (scope: string) => Promise<void>) {
    this.busy = true;
    this.saving = work(buildBacklinkOrderScope(t.noteId)!)
      .catch((err: unknown) => console.warn('[backlinks] order not saved:', err))
      .finally(() => {
        this.busy = false;
      })
      .then(() => this.load());
  }

  /** A drag that ended without a drop: the list as stored. */
  reload(): Promise<void> {
    return this.request(this.target);
  }
}
