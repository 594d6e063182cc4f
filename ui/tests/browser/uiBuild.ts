// The interface built from the current sources for the browser tests, once per run for
// each set of pages: the first test file that asks builds it (whichever worker it runs in)
// while the later ones wait for it and share it. Every build lands below the run's folder
// (tests/uiBuildRoot.ts), which goes at the run's end and is emptied before a watch-mode
// rerun, so that the page under test is never one built from older sources. A shared
// build is only ever read: no test changes the files of the pages it serves.

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, openSync, closeSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { build } from 'vite';
import { inject } from 'vitest';
import { scaled } from '../timeouts';

declare module 'vitest' {
  export interface ProvidedContext {
    uiBuildRoot: string;
  }
}

const UI = resolve(import.meta.dirname, '../..');

export interface UiBuild {
  /** Pages (name → path, absolute or below ui/) built in place of the windows' own; the one named `main` is served as the build's "index.html", as the main window's page is. */
  pages?: Record<string, string>;
  /** A folder (absolute or below ui/) with an index.html of its own, built without the interface's configuration. */
  root?: string;
}

/** Where the build of `spec` comes from: the path of each of its files below ui/. */
function described(spec: UiBuild): string {
  const rel = (p: string) => relative(UI, resolve(UI, p));
  const pages = spec.pages && Object.fromEntries(Object.entries(spec.pages).map(([name, p]) => [name, rel(p)]));
  return JSON.stringify({ pages: pages ?? null, root: spec.root ? rel(spec.root) : null });
}

async function buildInto(outDir: string, spec: UiBuild): Promise<void> {
  if (spec.root) {
    await build({
      configFile: false,
      plugins: [react()],
      root: resolve(UI, spec.root),
      logLevel: 'warn',
      build: { outDir, emptyOutDir: true },
    });
  } else {
    const input = spec.pages && Object.fromEntries(Object.entries(spec.pages).map(([name, p]) => [name, resolve(UI, p)]));
    await build({
      configFile: resolve(UI, 'vite.config.ts'),
      logLevel: 'warn',
      build: { outDir, emptyOutDir: true, ...(input ? { rollupOptions: { input } } : {}) },
    });
  }
  const main = spec.pages?.main && relative(UI, resolve(UI, spec.pages.main));
  if (main && main !== 'index.html') renameSync(join(outDir, main), join(outDir, 'index.html'));
}

/** A folder of this run that no other run uses: the one the run's set-up made, or one of this process. */
function runRoot(): string {
  const given = inject('uiBuildRoot');
  if (given) return given;
  if (!ownRoot) {
    const made = mkdtempSync(join(tmpdir(), 'quillmar-ui-'));
    process.once('exit', () => rmSync(made, { recursive: true, force: true }));
    ownRoot = made;
  }
  return ownRoot;
}
let ownRoot: string | undefined;

/** The folder of the built pages of `spec` (the windows' own when empty). Never change what is in it. */
export async function builtUiDir(spec: UiBuild = {}): Promise<string> {
  const root = runRoot();
  const key = createHash('sha256').update(described(spec)).digest('hex').slice(0, 16);
  const dir = join(root, key);
  const failed = `${dir}.failed`;
  let claimed = false;
  try {
    closeSync(openSync(`${dir}.lock`, 'wx'));
    claimed = true;
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== 'EEXIST') throw e;
  }
  if (claimed) {
    // Built beside its place and moved there whole, so a waiter never sees half a build.
    const partial = `${dir}.partial`;
    mkdirSync(partial, { recursive: true });
    try {
      await buildInto(partial, spec);
      renameSync(partial, dir);
    } catch (e) {
      writeFileSync(failed, String(e instanceof Error ? (e.stack ?? e.message) : e));
      throw e;
    }
    return dir;
  }
  const deadline = Date.now() + scaled(180_000);
  while (!existsSync(dir)) {
    if (existsSync(failed)) throw new Error(`the shared build ${described(spec)} failed:\n${readFileSync(failed, 'utf8')}`);
    if (Date.now() > deadline) throw new Error(`the shared build ${described(spec)} never came`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return dir;
}
