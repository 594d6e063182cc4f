// @vitest-environment jsdom
// The post box's staging reads files, which takes a while: a post sent and emptied in the
// meantime must stay sent. The dropped image joins the emptied box; the posted text does not
// come back.

import { act, createElement, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, expect, it } from 'vitest';
import { createAppStore } from '../../frame/store';
import { setWindowStore } from '../../state/store';
import { EMPTY_POST, PostBox, type PostBoxValue } from '../../organise/DiaryParts';
import { stageImage } from '../../organise/diaryPost';
import { quietStorePorts } from './recordingBridge';

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});

it('an image dropped while a post empties the box joins the emptied box', async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  setWindowStore(createAppStore(quietStorePorts, null));
  const posted: PostBoxValue = {
    text: 'hello',
    images: [stageImage('diary_pick', 'old.png', new Uint8Array([1]), 'image/png', '')],
    labelIds: [],
    date: '',
  };
  let value = posted;
  let setValue: (v: PostBoxValue) => void = () => undefined;
  function Box() {
    const [v, set] = useState<PostBoxValue>(posted);
    value = v;
    setValue = set;
    return createElement(PostBox, {
      value: v,
      onChange: set,
      onPost: () => undefined,
      busy: false,
      labels: [],
      allowLabels: false,
      prefixes: { pick: 'diary_pick', paste: 'diary_paste' },
    });
  }
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  unmount = () => act(() => root.unmount());
  await act(async () => root.render(createElement(Box)));

  // The dropped file's bytes are held until the post has emptied the box.
  let release: (bytes: ArrayBuffer) => void = () => undefined;
  const held = new Promise<ArrayBuffer>((resolve) => (release = resolve));
  const file = Object.assign(new File([new Uint8Array([2])], 'new.png', { type: 'image/png' }), { arrayBuffer: () => held });
  const drop = new Event('drop', { bubbles: true, cancelable: true });
  Object.defineProperty(drop, 'dataTransfer', { value: { files: [file] } });
  await act(async () => void host.querySelector('[data-testid=diary-postbox]')!.dispatchEvent(drop));
  await act(async () => setValue(EMPTY_POST));
  await act(async () => release(new Uint8Array([2]).buffer));

  expect(value.text).toBe('');
  expect(value.images.map((i) => i.bytes[0])).toEqual([2]);
});
