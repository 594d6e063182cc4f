// A port's stand-in until the module that serves it wires itself in: it throws, naming the
// port, so a window or test that forgot the wiring sees it at the first use instead of a
// control that does nothing.

export class PortNotWired extends Error {
  constructor(readonly port: string) {
    super(`interface port "${port}" is not wired`);
    this.name = 'PortNotWired';
  }
}

export const notWired =
  (port: string) =>
  (..._args: unknown[]): never => {
    throw new PortNotWired(port);
  };

/**
 * A module's ports as one plugged set: each starts at its stand-in (`initial`), a window
 * plugs them (all at once through its typed call, or a few at a time in tests), and the set
 * tells which are still at their stand-in.
 */
export function portSet<P extends object>(initial: () => P) {
  let ports: P = initial();
  const plugged = new Set<keyof P>();
  return {
    get: (): P => ports,
    set(patch: Partial<P>): void {
      ports = { ...ports, ...patch };
      for (const k of Object.keys(patch) as (keyof P)[]) plugged.add(k);
    },
    reset(): void {
      ports = initial();
      plugged.clear();
    },
    names: Object.keys(initial()) as (keyof P)[],
    isPlugged: (port: keyof P): boolean => plugged.has(port),
  };
}
