// A test that needs something of the machine (the built program, a browser) is skipped where
// it is missing, except when the environment variable CI is "true": there the missing
// requirement fails the run, so that CI can never pass by skipping.

/** Whether to skip a suite that needs `what`: false when it is present; throws under CI=true. */
export function skipWithout(present: boolean, what: string): boolean {
  if (present) return false;
  if (process.env.CI === 'true') throw new Error(`CI=true, so this suite may not skip: ${what} is missing`);
  return true;
}
