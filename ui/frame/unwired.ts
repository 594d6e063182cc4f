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
