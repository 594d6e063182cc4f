// Posts made in the foreground (the compact post window): each runs alone on its notebook,
// the notes it creates are marked as its own while it runs, and bulk work can wait until no
// post runs. An encrypted notebook whose key was dropped meanwhile is closed again after.

import type { SessionClock } from '../client/sessions';

export const FOREGROUND_WAIT_MS = 30_000;

export interface PostTarget {
  notebookId: string;
  notebookPath: string;
}

export interface PostPorts {
  /** Whether the notebook is encrypted and its key is no longer held. */
  lockedEncrypted(notebookId: string): boolean;
  closeDatabase(notebookPath: string): Promise<void>;
}

export class ForegroundPosts {
  private seq = 0;
  private readonly running = new Set<number>();
  /** The post whose work runs now, per notebook path. */
  private readonly active = new Map<string, number>();
  private readonly chains = new Map<string, Promise<unknown>>();
  private readonly marks = new Map<string, number>();
  private waiters: (() => void)[] = [];

  constructor(
    private readonly ports: PostPorts,
    private readonly clock: Pick<SessionClock, 'setTimeout' | 'clearTimeout'>,
  ) {}

  async run<T>(target: PostTarget, work: () => Promise<T>): Promise<T> {
    const seq = ++this.seq;
    this.running.add(seq);
    const path = target.notebookPath;
    const before = this.chains.get(path) ?? Promise.resolve();
    const mine = before.then(async () => {
      this.active.set(path, seq);
      try {
        return await work();
      } finally {
        if (this.active.get(path) === seq) this.active.delete(path);
      }
    });
    const tail = mine.catch(() => undefined);
    this.chains.set(path, tail);
    try {
      return await mine;
    } finally {
      if (this.chains.get(path) === tail) this.chains.delete(path);
      this.running.delete(seq);
      if (this.running.size === 0) {
        this.marks.clear();
        const waiting = this.waiters;
        this.waiters = [];
        for (const release of waiting) release();
      }
      if (this.ports.lockedEncrypted(target.notebookId)) await this.ports.closeDatabase(path).catch(() => undefined);
    }
  }

  /** A note created on `notebookPath`: it belongs to the post running there, if any. */
  noteCreated(notebookPath: string, key: string): void {
    const seq = this.active.get(notebookPath);
    if (seq !== undefined) this.marks.set(key, seq);
  }

  isPostNote(key: string): boolean {
    return this.marks.has(key);
  }

  /** Resolves once no post runs, or after 30 s; true when none runs. */
  waitForIdle(): Promise<boolean> {
    if (this.running.size === 0) return Promise.resolve(true);
    return new Promise((resolve) => {
      const release = () => {
        this.clock.clearTimeout(timer);
        resolve(true);
      };
      const timer = this.clock.setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== release);
        resolve(false);
      }, FOREGROUND_WAIT_MS);
      this.waiters.push(release);
    });
  }
}
