import { defineConfig } from 'vitest/config';

// The benchmarks of the interface; kept apart from the tests, which never time anything.
export default defineConfig({
  root: import.meta.dirname,
  test: { include: ['*.ts'], exclude: ['vitest.config.ts'], environment: 'node', fileParallelism: false },
});
