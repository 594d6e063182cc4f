// The call primitive and the event primitives every client module goes through.

import { getBridge, type EventHandler, type Release } from './bridge';
import type { CommandArgs, CommandName, CommandResult, DbCommandName } from './commandTypes';

/** Calls a command by any name, untyped: for names outside the command table only. */
export function callCommand(cmd: string, args: object = {}): Promise<unknown> {
  return getBridge().invoke(cmd, args as Record<string, unknown>);
}

/** Calls one back-end command; rejects with the back end's error value (a string). */
export function call<C extends CommandName>(name: C, args: CommandArgs[C]): Promise<CommandResult[C]> {
  return callCommand(name, args) as Promise<CommandResult[C]>;
}

/** Subscribes this window to an event; resolves to the release function. */
export function listen(event: string, handler: EventHandler): Promise<Release> {
  return getBridge().listen(event, handler);
}

/** Like listen, released after the first delivery. */
export async function once(event: string, handler: EventHandler): Promise<Release> {
  let release: Release | null = null;
  let fired = false;
  release = await listen(event, (payload) => {
    if (fired) return;
    fired = true;
    release?.();
    handler(payload);
  });
  if (fired) release();
  return release;
}

/** Sends a window event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return getBridge().emit(event, payload ?? null, '*');
}

/** Sends a window event to the window with that label. */
export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  return getBridge().emit(event, payload ?? null, label);
}

/** Which key a database call runs under, when not the notebook's own. */
export interface KeyContext {
  overrideKey?: string;
  overrideNotebookId?: string;
  recoveryToken?: string;
}

/**
 * Runs one database command for a notebook. The database session layer installs its own
 * guard (opening on demand, waiting out recoveries); until then the call goes straight through.
 */
export type DbCallGuard = (cmd: string, notebookPath: string, args: Record<string, unknown>, key?: KeyContext) => Promise<unknown>;

const directDbCall: DbCallGuard = (cmd, notebookPath, args) => callCommand(cmd, { notebookPath, ...args });
let dbGuard: DbCallGuard = directDbCall;

export function setDbCallGuard(guard: DbCallGuard | null): void {
  dbGuard = guard ?? directDbCall;
}

/** A database command's arguments without the notebook path, which the guard adds. */
export type DbArgs<C extends DbCommandName> = Omit<CommandArgs[C], 'notebookPath'>;

export function guardedDbCall<C extends DbCommandName>(
  name: C,
  notebookPath: string,
  args: DbArgs<C>,
  key?: KeyContext,
): Promise<CommandResult[C]> {
  return dbGuard(name, notebookPath, args as Record<string, unknown>, key) as Promise<CommandResult[C]>;
}
