// A question put to the person through a dialog, answered as a promise: `ask` shows it, `answer`
// closes it, and the promise settles once the dialog is gone, so that whatever the asker does
// next (focus the editor, open another dialog) happens on a page that is no longer inert.

import { useCallback, useEffect, useRef, useState } from 'react';

export interface Question<Q, A> {
  /** The question shown now, or null. */
  shown: Q | null;
  ask(question: Q): Promise<A>;
  answer(value: A): void;
}

/** `unanswered` is the answer of a question replaced by another, or left when the asker goes. */
export function useQuestion<Q, A>(unanswered: A): Question<Q, A> {
  const [pending, setPending] = useState<{ question: Q; resolve(a: A): void } | null>(null);
  const settle = useRef<(() => void) | null>(null);
  const current = useRef(pending);
  current.current = pending;
  const fallback = useRef(unanswered);
  fallback.current = unanswered;
  useEffect(() => {
    if (pending !== null || !settle.current) return;
    const run = settle.current;
    settle.current = null;
    run();
  }, [pending]);
  useEffect(() => () => current.current?.resolve(fallback.current), []);
  const ask = useCallback(
    (question: Q) =>
      new Promise<A>((resolve) => {
        current.current?.resolve(fallback.current);
        setPending({ question, resolve });
      }),
    [],
  );
  const answer = useCallback((value: A) => {
    const now = current.current;
    if (!now) return;
    settle.current = () => now.resolve(value);
    current.current = null;
    setPending(null);
  }, []);
  return { shown: pending?.question ?? null, ask, answer };
}
