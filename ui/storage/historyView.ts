// What the history panel shows of a version: its time label, and its body as safe HTML in
// which every image is a text label, so that an old version never loads a picture.

import { localClock, localDateTime, sameLocalDay } from '../client/dates';
import { isVaultUrl, parseVaultResourceUrl } from '../client/vaultUrl';

/** Sanitises outside HTML; the note editor's sanitiser plugs in here. */
export type HtmlSanitizer = (html: string) => string;

let sanitizer: HtmlSanitizer | null = null;
export function setHistorySanitizer(s: HtmlSanitizer | null): void {
  sanitizer = s;
}

/** "HH:MM" for today, the date and time for another day, "---" without a time. */
export function historyTimeLabel(stamp: number | null, now: number): string {
  if (stamp === null || !Number.isFinite(stamp)) return '---';
  return sameLocalDay(stamp, now) ? localClock(stamp) : localDateTime(stamp);
}

export const isConflictVersion = (name: string) => name.startsWith('conflict_local_') || name.startsWith('pre_conflict_local_');

const PICTURE = /([^/\\?#]+\.(?:png|jpe?g|gif|webp))(?:[?#].*)?$/i;

/** The label an image becomes: "🖼 " and its file name, or "🖼 [image]". */
export function imageLabel(src: string): string {
  const vault = parseVaultResourceUrl(src);
  if (vault) return `🖼 ${vault.res}`;
  if (isVaultUrl(src)) return '🖼 [image]';
  const m = PICTURE.exec(src);
  if (m) {
    let name = m[1];
    try {
      name = decodeURIComponent(name);
    } catch {
      // keep the name as written
    }
    return `🖼 ${name}`;
  }
  return '🖼 [image]';
}

/**
 * The version's body for display: sanitised, with each image replaced by a
 * `snapshot-img-label` span. Until a sanitiser is plugged in, only the text and the image
 * labels are shown.
 */
export function renderHistoryVersion(html: string, doc: Document = document): string {
  // A template's content is inert: nothing in it runs or loads while it is read.
  const template = doc.createElement('template');
  template.innerHTML = sanitizer ? sanitizer(html) : html;
  for (const img of Array.from(template.content.querySelectorAll('img'))) {
    const span = doc.createElement('span');
    span.className = 'snapshot-img-label';
    span.textContent = imageLabel(img.getAttribute('src') ?? '');
    img.replaceWith(span);
  }
  if (sanitizer) return template.innerHTML;
  const out = doc.createElement('div');
  let current: HTMLElement | null = null;
  const para = () => (current ??= out.appendChild(doc.createElement('p')));
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === 3) para().append(child.textContent ?? '');
      else if (child.nodeType !== 1) continue;
      else if ((child as Element).classList.contains('snapshot-img-label')) para().append(child.cloneNode(true));
      else if (/^(P|DIV|LI|H[1-6]|BLOCKQUOTE|PRE|TR)$/.test((child as Element).tagName)) {
        current = null;
        walk(child);
        current = null;
      } else walk(child);
    }
  };
  walk(template.content);
  return out.innerHTML;
}
