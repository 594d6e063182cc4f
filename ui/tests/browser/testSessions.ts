// The test's own connection to the served program. A browser test reads and writes the
// notebooks through it beside the page, and the program knows it only as the main window,
// the label of the page under test. An idle close sent by the test's session layer therefore
// gave up the page's hold as well and closed the database in the middle of the page's next
// command ("DB not open" while a post made its note). Through this connection the test's
// idle closes are answered here and never sent: the page alone closes its databases when it
// goes quiet, as it does when no test is watching. Every other call goes through unchanged.
// Connect it before the page: to the program a connection at "/" made later is the main
// window's page loading again, which drops the page's event listeners and its holds.

import type { ServeHandle } from '../serveHost';

type Bridge = Awaited<ReturnType<ServeHandle['connect']>>;

/** A connection for the test's direct calls that leaves the idle close to the page. */
export async function sideBridge(host: Pick<ServeHandle, 'connect'>): Promise<Bridge> {
  const bridge = await host.connect('/');
  return {
    ...bridge,
    invoke: (cmd, args) => (cmd === 'notes_db_close' && args.idle === true ? Promise.resolve(null) : bridge.invoke(cmd, args)),
  };
}
