// Which link addresses a note keeps. Blanks and control characters are ignored and case does
// not matter; an address with a refused scheme is read as plain text.

const LINK_SCHEMES = ['http', 'https', 'ftp', 'ftps', 'mailto', 'tel', 'callto', 'sms', 'cid', 'xmpp', 'quillmar'];
const LINK_URL = new RegExp(`^(?:(?:${LINK_SCHEMES.join('|')}):|[^a-z]|[a-z0-9+.\\-]+(?:[^a-z0-9+.\\-:]|$))`, 'i');
// eslint-disable-next-line no-control-regex
const IGNORED = /[\u0000-\u0020\u00A0\u1680\u180E\u2000-\u2029\u205F\u3000]/g;

export function isAllowedLinkUrl(url: string | null | undefined): boolean {
  if (!url) return false;
  return LINK_URL.test(url.replace(IGNORED, ''));
}

export const NOTE_LINK_PREFIX = 'quillmar://note/';
const NOTE_LINK = /^quillmar:\/\/note\/([A-Za-z0-9_-]+)\/([A-Za-z0-9_-]+)$/;

export function noteLinkUrl(persistentId: string, noteId: string): string {
  return `${NOTE_LINK_PREFIX}${persistentId}/${noteId}`;
}

/** The ids a note link names, or null for any other address. */
export function parseNoteLink(url: string): { persistentId: string; noteId: string } | null {
  const m = NOTE_LINK.exec(url);
  return m ? { persistentId: m[1], noteId: m[2] } : null;
}
