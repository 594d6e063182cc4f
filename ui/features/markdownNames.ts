// Names and front matter shared by the two Markdown exports: the title line, the file and
// folder names made from a title, and names kept unique within one folder ignoring case.

import type { NoteEntry } from '../state/noteEntry';

// Characters no exported file or folder name keeps: < > : " / \ | ? * and line breaks.
const RESERVED = /[<>:"/\\|?*\r\n]/g;

const cut = (text: string, max: number) => [...text].slice(0, max).join('');

/** The title, else the first line of the preview (the list's derived title). */
export function derivedTitle(note: Pick<NoteEntry, 'title' | 'preview'>): string {
  return note.title !== '' ? note.title : (note.preview.split('\n')[0] ?? '').trim();
}

/** A name made only of dots would name the folder itself or its parent. */
const safeDots = (name: string) => (/^\.+$/.test(name) ? '_' : name);

/** The single export's default file name. */
export function singleFileName(note: Pick<NoteEntry, 'title' | 'preview'>): string {
  const base = cut(derivedTitle(note), 50).trim() || 'untitled';
  return `${safeDots(base.replace(RESERVED, '_'))}.md`;
}

/** The folder of one note in a notebook export (before it is made unique). */
export function noteFolderName(note: Pick<NoteEntry, 'title' | 'preview'>): string {
  const base = cut(note.title, 50).trim().replace(RESERVED, '_').trim();
  return base === '' ? '無題' : safeDots(base);
}

/** Hands out names unique within one folder, ignoring case. */
export class UniqueNames {
  private readonly taken = new Set<string>();

  /** `name`, else `name_2`, `name_3`, …; `beforeExt` puts the number before the extension. */
  claim(name: string, beforeExt = false): string {
    const dot = beforeExt ? name.lastIndexOf('.') : -1;
    const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
    let candidate = name;
    for (let n = 2; this.taken.has(candidate.toLowerCase()); n++) candidate = `${stem}_${n}${ext}`;
    this.taken.add(candidate.toLowerCase());
    return candidate;
  }
}

/**
 * A `src` value that points into the note's resources: its path below `resources/` with
 * the query and fragment removed, or null when it is empty, in the trash, or has a "." or
 * ".." segment (which could reach outside the note folder).
 */
export function resourceSrcPath(src: string): string | null {
  if (!src.startsWith('resources/')) return null;
  const path = src.slice('resources/'.length).split(/[?#]/)[0] ?? '';
  const parts = path.split('/');
  if (path === '' || parts[0] === '.trash' || parts.some((p) => p === '.' || p === '..' || p === '')) return null;
  return path;
}

export const lastSegment = (path: string) => path.slice(path.lastIndexOf('/') + 1);
