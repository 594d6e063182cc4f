// The current interface sources built into a temporary folder, served by the real
// `quillmar --serve`, and a headless Chromium to look at them.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext } from 'playwright-core';
import { build } from 'vite';
import { startServe, type ServeHandle } from '../serveHost';
import { launchChromium } from './chromium';

export interface BuiltUi {
  host: ServeHandle;
  context: BrowserContext;
  stop(): Promise<void>;
}

/**
 * `pages`: instead of the windows' pages, these (by name, paths below ui/) are built.
 * `input`: the program's standard input stays open for `send`.
 */
export async function startBuiltUi(options: { pages?: Record<string, string>; input?: boolean } = {}): Promise<BuiltUi> {
  // Build the current sources, so that the page under test is never a stale dist.
  const outDir = mkdtempSync(join(tmpdir(), 'quillmar-ui-'));
  const input =
    options.pages &&
    Object.fromEntries(Object.entries(options.pages).map(([name, path]) => [name, resolve(import.meta.dirname, '../..', path)]));
  await build({
    configFile: resolve(import.meta.dirname, '../../vite.config.ts'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true, ...(input ? { rollupOptions: { input } } : {}) },
  });
  const host = await startServe({ uiDir: outDir, input: options.input });
  const profile = mkdtempSync(join(tmpdir(), 'quillmar-chromium-'));
  const context = await launchChromium(profile);
  return {
    host,
    context,
    async stop() {
      await context.close();
      await host.stop();
      rmSync(profile, { recursive: true, force: true });
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}
