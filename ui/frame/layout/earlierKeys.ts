// Keys and clicks reach the page through separate queues of the web view: while the page is
// busy, keys typed before a click can still be waiting when the click arrives, and would then
// land wherever the click moved the focus. Each event carries the time its input happened, so
// an action started by a click can wait until the keys pressed before it have been taken in.

/** A key later than this after the last one handled means no typing is under way. */
const TYPING_GAP_MS = 1_000;
/** No further key for this long after a press: the keys before it have all arrived. */
const QUIET_MS = 250;

let lastKeyHandled = Number.NEGATIVE_INFINITY;
let watching = false;

/** Starts noting when the page last handled a key (once per page). */
export function watchKeys(): void {
  if (watching || typeof window === 'undefined') return;
  watching = true;
  window.addEventListener('keydown', () => (lastKeyHandled = performance.now()), true);
}

/**
 * Calls `then` once the keys pressed before `pressedAt` (an event's `timeStamp`) have reached
 * the page: at once when no typing is under way; else inside the handling of the first key
 * pressed after it (before that key does anything, so a focus moved by `then` takes it), or
 * once no key has come for a moment.
 */
export function afterEarlierKeys(pressedAt: number, then: () => void): void {
  if (typeof window === 'undefined' || performance.now() - lastKeyHandled > TYPING_GAP_MS) return then();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const done = () => {
    window.removeEventListener('keydown', onKey, true);
    clearTimeout(timer);
    then();
  };
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(done, QUIET_MS);
  };
  const onKey = (e: KeyboardEvent) => (e.timeStamp >= pressedAt ? done() : arm());
  window.addEventListener('keydown', onKey, true);
  arm();
}
