// Runs an action over many notes of the list: loads every note first, stops when the
// list's context changed meanwhile, asks before more than 1,000 targets, shows progress.

import type { AppStore } from '../state/store';
import { translate } from '../i18n/translator';
import { pagingServices } from './paging';

export const BULK_CONFIRM_ABOVE = 1000;

let activeBulkRuns = 0;
/** Whether a bulk run is under way (the idle lock waits for it). */
export const isBulkRunActive = () => activeBulkRuns > 0;

export type Overlay = { kind: 'loading' } | { kind: 'progress'; current: number; total: number } | null;

export interface BulkOptions {
  fromSelection?: boolean;
  /** The operation's own question; when absent more than 1,000 targets are asked about. */
  confirm?: (ids: string[]) => Promise<boolean>;
  silent?: boolean;
}

export interface BulkContext {
  store: AppStore;
  /** The list's bulk generation: it moves on when the folio, notebook, tag or facet changes. */
  generation(): number;
  isSelectAll(): boolean;
  endSelectAll(): void;
  getBulkTargetNoteIds?(): string[];
  ask(message: string, options: { title: string; kind: 'warning' }): Promise<boolean>;
  setOverlay(o: Overlay): void;
}

export type BulkAction = (ids: string[], progress: (current: number) => void) => Promise<void>;

/** True when the action ran. */
export async function runBulk(ctx: BulkContext, ids: string[], action: BulkAction, options: BulkOptions = {}): Promise<boolean> {
  if (ids.length === 0) return false;
  const gen = ctx.generation();
  const st = ctx.store.getState();
  const nbId = st.selectedNotebookId;
  if (nbId && st.isFullyLoaded.get(nbId) !== true) {
    ctx.setOverlay({ kind: 'loading' });
    let ok: boolean;
    try {
      ok = await pagingServices(ctx.store).promoteCurrentNotebookToFullLoad();
    } finally {
      ctx.setOverlay(null);
    }
    if (gen !== ctx.generation()) return false;
    if (!ok) {
      ctx.store.getState().setError(translate(ctx.store.getState().appLanguage, 'notelist.bulk_load_failed'));
      return false;
    }
  }
  let targets = ids;
  if (options.fromSelection && ctx.isSelectAll() && ctx.getBulkTargetNoteIds) {
    const all = ctx.getBulkTargetNoteIds();
    if (all.length > 0) targets = all;
  }
  const lang = ctx.store.getState().appLanguage;
  const agreed = options.confirm
    ? await options.confirm(targets)
    : targets.length <= BULK_CONFIRM_ABOVE ||
      (await ctx.ask(translate(lang, 'notelist.bulk_large_confirm', { n: targets.length }), { title: 'Quillmar', kind: 'warning' }));
  if (!agreed || gen !== ctx.generation()) return false;
  ctx.endSelectAll();
  if (!options.silent) ctx.setOverlay({ kind: 'progress', current: 0, total: targets.length });
  activeBulkRuns++;
  try {
    await action(targets, (current) => {
      if (!options.silent) ctx.setOverlay({ kind: 'progress', current, total: targets.length });
    });
  } finally {
    activeBulkRuns--;
    ctx.setOverlay(null);
  }
  return true;
}

/** Runs `fn` over the items with at most `limit` at once. */
export async function eachLimited<T>(items: readonly T[], limit: number, fn: (item: T, index: number) => Promise<void>): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      await fn(items[i]!, i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

/** A gate shared by several callers: at most `limit` of the jobs passed through it run at once. */
export function sharedLimit(limit: number): <T>(job: () => Promise<T>) => Promise<T> {
  let running = 0;
  const waiting: (() => void)[] = [];
  return async (job) => {
    if (running < limit) running++;
    else await new Promise<void>((wake) => waiting.push(wake));
    try {
      return await job();
    } finally {
      // A waiting job takes over the place; only when none waits does the count go down.
      const next = waiting.shift();
      if (next) next();
      else running--;
    }
  };
}
