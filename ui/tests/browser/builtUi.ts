// The current interface sources built into a temporary folder, served by the real
// `quillmar --serve`, and a headless Chromium to look at them.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext } from 'playwright-core';
import react from '@vitejs/plugin-react';
import { build } from 'vite';
import { startServe, type ServeHandle } from '../serveHost';
import { launchChromium } from './chromium';

export interface BuiltUi {
  host: ServeHandle;
  context: BrowserContext;
  stop(): Promise<void>;
}

/** `page`: a folder with a test page of its own (index.html) to build instead of the interface. */
export async function startBuiltUi(options: { page?: string; input?: boolean } = {}): Promise<BuiltUi> {
  // Build the current sources, so that the page under test is never a stale dist.
  const outDir = mkdtempSync(join(tmpdir(), 'quillmar-ui-'));
  const config = options.page
    ? { root: options.page, configFile: false as const, mode: 'production', plugins: [react()] }
    : { configFile: resolve(import.meta.dirname, '../../vite.config.ts') };
  await build({ ...config, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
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
