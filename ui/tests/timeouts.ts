// Every deadline of the tests is a guard against a state that never comes, never a measure
// of speed, and every one is multiplied by one factor read from the environment:
// QUILLMAR_TEST_TIMEOUT_SCALE, a positive number (1 when unset or not a positive number),
// which the test command sets for the sanitized build. The C++ tests read the same factor.

function readScale(text: string | undefined): number {
  const v = Number(text);
  return text !== undefined && text.trim() !== '' && Number.isFinite(v) && v > 0 ? v : 1;
}

export const TIMEOUT_SCALE = readScale(process.env.QUILLMAR_TEST_TIMEOUT_SCALE);

/** `ms` multiplied by the factor. */
export const scaled = (ms: number): number => Math.ceil(ms * TIMEOUT_SCALE);

/** The deadline of a browser test's waits for a page's state, as an option object. */
export const WAIT = { timeout: scaled(30_000) } as const;

/** The same for `vi.waitFor`, whose own default gives up after one second. */
export const POLL = { timeout: scaled(20_000), interval: 20 } as const;
