// The custom order of one list: loaded per scope (a newer load wins), seeded from creation
// time, grown by the creation-time merge, changed by drops and moves, reset; every change
// is saved and mirrored in the background.

import { whenNotebookOpened } from '../client/notebookSelection';
import { sessionSleep } from '../client/sessions';
import { listPorts } from './listPorts';
import type { NoteEntry } from '../state/noteEntry';
import { creationKeyOf, createdKey, mergeByCreationTime, moveToEdge, rebuildAfterDrop } from '../storage/order';
import { loadCustomOrder, resetCustomOrder, saveCustomOrder, type OrderNotebook } from '../storage/customOrders';

export const EXTERNAL_REREAD_ATTEMPTS = 2;
export const EXTERNAL_REREAD_GAP_MS = 400;

export interface OrderScopeTarget extends OrderNotebook {
  scope: string;
}

export class CustomOrder {
  order: string[] = [];
  /** The scope the order belongs to; null while it loads. */
  loadedScope: string | null = null;
  private target: OrderScopeTarget | null = null;
  private loads = 0;
  private reconciled = new Set<string>();
  private reconciling = new Set<string>();
  /** The last background save, for callers that wait on it. */
  saving: Promise<void> = Promise.resolve();

  constructor(private readonly changed: () => void) {}

  private set(order: string[], loadedScope: string | null) {
    this.order = order;
    this.loadedScope = loadedScope;
    this.changed();
  }

  get scope(): string | null {
    return this.target?.scope ?? null;
  }

  /** Loads the scope's order; an empty answer counts as loaded only after a reconcile. */
  load(target: OrderScopeTarget | null): Promise<void> {
    const p = this.loadOnce(target).finally(() => {
      if (this.loading === p) this.loading = null;
    });
    this.loading = p;
    return p;
  }

  private loading: Promise<void> | null = null;

  private async loadOnce(target: OrderScopeTarget | null): Promise<void> {
    const sameScope = target !== null && this.target?.scope === target.scope;
    this.target = target;
    const n = ++this.loads;
    if (!target) return this.set([], null);
    if (!sameScope) this.set([], null);
    let ids: string[];
    let failed = false;
    try {
      // A notebook being opened (a new one gets its database then) is read once it is open.
      await whenNotebookOpened(target.notebookPath);
      ids = await loadCustomOrder(target.notebookPath, target.scope);
    } catch {
      ids = [];
      failed = true;
    }
    if (n !== this.loads) return;
    const loaded = ids.length > 0 || failed || this.reconciled.has(target.scope);
    this.set(ids, loaded ? target.scope : null);
  }

  /** In custom sort with an empty order that is not loaded: restore from `.orderindex` once, then load again. */
  async ensureLoaded(): Promise<void> {
    const t = this.target;
    if (!t || this.loadedScope === t.scope || this.order.length > 0) return;
    if (this.loading) return this.loading;
    if (this.reconciled.has(t.scope)) return this.load(t);
    if (this.reconciling.has(t.scope)) return;
    this.reconciling.add(t.scope);
    try {
      await listPorts().reconcileOrderForNotebook(t.notebookId, { reason: 'customOrderEmpty', force: true });
    } catch (err) {
      console.warn('[customOrder] reconcile failed:', err);
    } finally {
      this.reconciling.delete(t.scope);
      this.reconciled.add(t.scope);
    }
    if (this.target?.scope === t.scope) await this.load(t);
  }

  private save(order: string[]) {
    const t = this.target;
    if (!t) return;
    this.set(order, t.scope);
    this.saving = saveCustomOrder(t, t.scope, order);
  }

  /** Switching to custom with a loaded empty order: every entry, newest created first. */
  seed(entries: readonly NoteEntry[]): boolean {
    if (!this.target || this.loadedScope !== this.target.scope || this.order.length > 0) return false;
    this.save([...entries].sort((a, b) => createdKey(b) - createdKey(a)).map((e) => e.id));
    return true;
  }

  /** Adds filtered entries missing from a loaded order by creation time. */
  grow(filtered: readonly NoteEntry[], allLoaded: readonly NoteEntry[]): boolean {
    if (!this.target || this.loadedScope !== this.target.scope || this.order.length === 0) return false;
    const known = new Set(this.order);
    const missing = filtered.filter((e) => !known.has(e.id)).map((e) => e.id);
    if (missing.length === 0) return false;
    this.save(mergeByCreationTime(this.order, missing, creationKeyOf(allLoaded)));
    return true;
  }

  drop(shownIds: readonly string[], dragged: string, target: string, upper: boolean): boolean {
    const next = rebuildAfterDrop(this.order, shownIds, dragged, target, upper);
    if (!next) return false;
    this.save(next);
    return true;
  }

  move(targets: readonly string[], edge: 'top' | 'bottom', fallbackBase: readonly string[]): void {
    this.save(moveToEdge(this.order.length > 0 ? this.order : fallbackBase, targets, edge));
  }

  async reset(): Promise<void> {
    const t = this.target;
    if (!t) return;
    this.set([], t.scope);
    this.saving = resetCustomOrder(t, t.scope);
    await this.saving;
  }

  /** Another writer changed the database: take its order when nothing changed here meanwhile. */
  async externalChange(): Promise<void> {
    const t = this.target;
    if (!t) return;
    const before = this.order;
    const loadedBefore = this.loadedScope;
    for (let attempt = 1; attempt <= EXTERNAL_REREAD_ATTEMPTS; attempt++) {
      try {
        const ids = await loadCustomOrder(t.notebookPath, t.scope);
        if (this.target !== t || this.loadedScope !== loadedBefore || this.order !== before) return;
        const differs = ids.length !== before.length || ids.some((id, i) => id !== before[i]);
        if (differs) this.set(ids, this.loadedScope);
        return;
      } catch {
        if (attempt < EXTERNAL_REREAD_ATTEMPTS) await sessionSleep(EXTERNAL_REREAD_GAP_MS);
      }
    }
  }
}
