// The current interface sources built (tests/browser/uiBuild.ts), served by the real
// `quillmar --serve`, and a headless Chromium to look at them.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext } from 'playwright-core';
import { startServe, type ServeHandle } from '../serveHost';
import { launchChromium } from './chromium';
import { builtUiDir } from './uiBuild';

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
  const host = await startServe({ uiDir: await builtUiDir({ pages: options.pages }), input: options.input });
  const profile = mkdtempSync(join(tmpdir(), 'quillmar-chromium-'));
  const context = await launchChromium(profile);
  return {
    host,
    context,
    async stop() {
      await context.close();
      await host.stop();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
