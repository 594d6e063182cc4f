// Which kind of window this page is, and its label, read from the page's address: the note
// page is its own document, a compact window is the main page with `compact=1`.

export type WindowKind = 'main' | 'compact' | 'note';

export interface WindowIdentity {
  kind: WindowKind;
  label: string;
  query: URLSearchParams;
}

export function windowIdentity(location: { pathname: string; search: string }): WindowIdentity {
  const query = new URLSearchParams(location.search);
  if (location.pathname.endsWith('note-window.html')) {
    return { kind: 'note', label: query.get('windowLabel') || `note-${query.get('noteId') ?? ''}`, query };
  }
  if (query.get('compact') === '1')
    return { kind: 'compact', label: query.get('label') || `compact-${query.get('notebookId') ?? ''}`, query };
  return { kind: 'main', label: 'main', query };
}

let current: WindowIdentity | null = null;

/** This page's window (read once, at the first call). */
export function thisWindow(): WindowIdentity {
  if (!current) current = windowIdentity(typeof window === 'undefined' ? { pathname: '/', search: '' } : window.location);
  return current;
}
