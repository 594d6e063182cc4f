// One queue of asynchronous window calls: each step starts only after the one before it
// settled, so that a later request never overtakes an earlier one.

export type Chain = <T>(step: () => Promise<T>) => Promise<T>;

export function createChain(): Chain {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(step: () => Promise<T>): Promise<T> => {
    const run = tail.then(step);
    tail = run.catch(() => undefined);
    return run;
  };
}

/** Resolves with `fallback` once `ms` have passed, unless `work` settles first. */
export function raceTimeout<T, F>(work: Promise<T>, ms: number, fallback: F): Promise<T | F> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<F>((resolve) => {
    timer = setTimeout(() => resolve(fallback), ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

/** One chain per key: steps of one key run in order, steps of different keys independently. */
export function createKeyedChain(): <T>(key: string, step: () => Promise<T>) => Promise<T> {
  const chains = new Map<string, Chain>();
  return (key, step) => {
    let chain = chains.get(key);
    if (!chain) chains.set(key, (chain = createChain()));
    return chain(step);
  };
}
