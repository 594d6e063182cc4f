// Where a test run keeps what it leaves for a person to look at (screenshots, logs):
// test-artifacts/<run>/<kind> at the top of the tree. Each run has its own folder, so that
// two runs at once on one machine (repeated runs beside a CI run) never write over each
// other's files. The run is named by QUILLMAR_TEST_RUN_ID when set (scripts/repeat_tests.sh
// sets it); otherwise the test configuration names it once per vitest run, by its start
// time and process id, before the test files' workers start.

import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';

/** The top of every run's folder. */
export const ARTIFACTS_ROOT = resolve(import.meta.dirname, '../../test-artifacts');

/** A run's name: the one the environment gives, when it is a plain name, else one made now. */
export function testRunId(env: NodeJS.ProcessEnv = process.env): string {
  const given = env.QUILLMAR_TEST_RUN_ID ?? '';
  if (/^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/.test(given)) return given;
  return `${new Date().toISOString().replace(/[-:]|\.\d+/g, '')}-${process.pid}`;
}

/** This run's folder of `kind` (made when missing). */
export function artifactsDir(kind: string): string {
  const dir = resolve(ARTIFACTS_ROOT, testRunId(), kind);
  mkdirSync(dir, { recursive: true });
  return dir;
}
