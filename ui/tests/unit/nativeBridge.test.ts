// The desktop bridge adapter: window events from a page go through the shell's event
// service, and listeners get the payload alone, as on the loopback host.

import { describe, expect, it } from 'vitest';
import { nativeBridge, type NativeBridge } from '../../client/bridge';

describe('nativeBridge', () => {
  it('sends page events through the event service and hands listeners the payload', async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const handlers = new Map<string, (p: unknown) => void>();
    const native: NativeBridge = {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return null;
      },
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    };
    const bridge = nativeBridge(native);
    await bridge.emit('notes-changed', { id: 1 });
    await bridge.emit('notes-changed', null, 'note-7');
    expect(calls).toEqual([
      ['plugin:event|emit', { event: 'notes-changed', payload: { id: 1 } }],
      ['plugin:event|emit_to', { target: 'note-7', event: 'notes-changed', payload: null }],
    ]);
    const heard: unknown[] = [];
    const release = await bridge.listen('notes-changed', (p) => heard.push(p));
    handlers.get('notes-changed')!({ id: 2 });
    expect(heard).toEqual([{ id: 2 }]);
    release();
    expect(handlers.has('notes-changed')).toBe(false);
  });
});
