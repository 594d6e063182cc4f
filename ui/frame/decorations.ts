// The main window's decorations follow the sidebar layout: a collapsed sidebar goes with an
// undecorated window and the page's own title bar. Every change and read runs on one chain.

import { createChain } from '../window/chain';
import type { SidebarLayout } from '../state/store';

export interface DecorationCalls {
  isDecorated(): Promise<boolean>;
  setDecorations(on: boolean): Promise<unknown>;
}

/** Returns the step to run after each read or change of the layout; it resolves to whether the page's own bar shows. */
export function createDecorationChain(
  calls: DecorationCalls,
  showBar: (show: boolean) => void,
): (layout: SidebarLayout) => Promise<boolean> {
  const chain = createChain();
  const read = async (): Promise<boolean | null> => {
    try {
      return await calls.isDecorated();
    } catch {
      return null;
    }
  };
  return (layout) =>
    chain(async () => {
      const decorated = await read();
      const want = layout !== 'collapsed';
      if (decorated !== null && decorated !== want) await calls.setDecorations(want).catch(() => undefined);
      const now = await read();
      const show = now !== true;
      showBar(show);
      return show;
    });
}
