// The scopes custom orders are stored under: a folio's, else its notebook's, else none; and
// a note's backlinks under "bl:".

import { describe, expect, it } from 'vitest';
import { BACKLINK_ORDER_SCOPE_PREFIX, buildBacklinkOrderScope, buildCustomOrderScope } from '../../client/errors';

describe('custom order scopes', () => {
  it.each([
    ['a folio', 'f1', 'nb1', 'folio:f1'],
    ['a notebook', null, 'nb1', 'nb:nb1'],
    ['neither', null, null, null],
    ['an empty folio id', '', 'nb1', 'nb:nb1'],
  ])('%s', (_name, folioId, notebookId, scope) => {
    expect(buildCustomOrderScope(folioId, notebookId)).toBe(scope);
  });

  it('keeps a note\'s backlinks under "bl:", and no scope for no note', () => {
    expect(BACKLINK_ORDER_SCOPE_PREFIX).toBe('bl:');
    expect(buildBacklinkOrderScope('n1')).toBe('bl:n1');
    expect(buildBacklinkOrderScope('')).toBeNull();
  });
});
