// Debian's Chromium for the browser tests: where it is and how each test starts it.

import { chromium, type BrowserContext } from 'playwright-core';

export const CHROMIUM = process.env.QUILLMAR_CHROMIUM ?? '/usr/bin/chromium';

/** A headless browser with its own profile folder and nothing running in the background. */
export function launchChromium(profile: string): Promise<BrowserContext> {
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}
