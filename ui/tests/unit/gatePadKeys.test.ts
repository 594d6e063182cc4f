// @vitest-environment jsdom
// The PIN pad takes every digit typed, also one during which the page renders again: here an
// earlier listener of the same key re-renders the pad before the pad's own turn, as work the
// page had left waiting does when the window is still starting.

import { act, createElement, useState } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { afterEach, expect, it } from 'vitest';
import { createAppStore } from '../../frame/store';
import { setWindowStore } from '../../state/store';
import { defaultGateRecord } from '../../organise/gateRecord';
import { GateScreen } from '../../organise/GateScreen';
import { gateView } from '../../organise/pinGate';
import { quietStorePorts, recordWindow } from './recordingBridge';

const undo: (() => void)[] = [];
afterEach(() => {
  for (const u of undo.splice(0).reverse()) u();
});

it('takes a digit whose key re-renders the pad before the pad hears it', async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  setWindowStore(createAppStore(quietStorePorts, null));
  const record = defaultGateRecord();
  record.pin = { hash: '$argon2id$x', digits: 4, enabled: true, isArgon2: true };
  recordWindow(({ cmd }) => (cmd === 'plugin:store|get' ? record : null));
  gateView.setState({ state: 'gate' });
  undo.push(() => gateView.setState({ state: 'checking' }));

  let rerender: () => void = () => undefined;
  function Host() {
    const [n, setN] = useState(0);
    rerender = () => setN(n + 1);
    return createElement(GateScreen);
  }
  // Heard before the pad's listener, which is added when the pad shows.
  let renderOnKey = false;
  const earlier = () => void (renderOnKey && flushSync(() => rerender()));
  window.addEventListener('keydown', earlier, true);
  undo.push(() => window.removeEventListener('keydown', earlier, true));

  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  undo.push(() => act(() => root.unmount()));
  await act(async () => root.render(createElement(Host)));
  expect(host.querySelector('[data-testid=pin-gate]')).not.toBeNull();

  const dots = () => host.querySelectorAll('.qm-gate-dot-on').length;
  const press = (key: string) => act(() => void document.body.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true })));
  await press('1');
  renderOnKey = true;
  await press('2');
  await press('3');
  expect(dots()).toBe(3);
  renderOnKey = false;
  await press('Backspace');
  expect(dots()).toBe(2);
});
