// A page folder built for production, as the program ships its pages (vitest sets NODE_ENV
// to "test", which would build React's development code).

import { build, type PluginOption } from 'vite';

export async function buildProductionPage(pageDir: string, outDir: string, plugins: PluginOption[] = [], minify = true): Promise<void> {
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({
      configFile: false,
      mode: 'production',
      plugins,
      root: pageDir,
      logLevel: 'warn',
      build: { outDir, emptyOutDir: true, minify },
    });
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
}
