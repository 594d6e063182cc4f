// A set of notes of one notebook into a chosen folder: one folder per note with note.md and
// attachments/, links between exported notes made relative, and a manifest written last.

import { call } from '../client/invoke';
import { decryptResourceToFile, notesDbLoadNoteContent } from '../client/commands';
import { dialogs, fs } from '../client/shell';
import { pageDialogs } from '../controls/PageQuestions';
import { isLanguageCode, loadLanguage, translate } from '../i18n/translator';
import type { NoteEntry } from '../state/noteEntry';
import { eachLimited, sharedLimit } from '../storage/bulk';
import { rewriteForEncrypted, safeFileName } from '../storage/noteCopyNames';
import { encryptedResourcePath } from '../storage/resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import { UniqueNames, derivedTitle, lastSegment, noteFolderName, resourceSrcPath } from './markdownNames';
import { notebookMarkdownBody, withFrontMatter } from './markdownExport';

export interface ExportNotebook {
  id: string;
  name?: string;
  emoji?: string;
  theme?: string;
  coverColor?: string;
  persistentId?: string;
  encryption?: { file_extension?: unknown };
}

export interface NotebookExportOptions {
  notebookPath: string;
  notebookUnlocked: boolean;
  /** The folder, when the caller already has one (else the folder dialog asks). */
  destDir?: string;
}

export interface NotebookExportCounts {
  exported: number;
  failed: number;
  skipped: number;
  incompleteAttachments: number;
}

const LIMIT = 5;
/** Notes' files written by one call of the file service. */
const WRITE_BATCH = 32;
/** How many notes past the ones being written have their contents read already. */
const READ_AHEAD = 2 * LIMIT;
const MANIFEST = '.quillmar_manifest.json';

/** The notebook export's converter (GitHub's tables, strike-through and task items). */
export const gfmConverter = () => ({ turndown: notebookMarkdownBody });

/** Rewrites `src` values, and the targets of links, under resources/ with `rename` (null leaves one alone). */
function rewriteSrcs(html: string, rename: (path: string) => string | null): string {
  if (!html.includes('src=') && !html.includes('href=')) return html;
  // A value names a resource only when it reads "resources/..." once its character
  // references are decoded; without that text and without a reference that could spell part
  // of it, no value does, and the body is not parsed.
  if (!html.includes('resources/') && !html.includes('&#') && !html.includes('&sol')) return html;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  let changed = false;
  for (const el of doc.querySelectorAll('[src], a[href]')) {
    const attr = el.hasAttribute('src') ? 'src' : 'href';
    const path = resourceSrcPath(el.getAttribute(attr) ?? '');
    const name = path === null ? null : rename(path);
    if (name === null) continue;
    el.setAttribute(attr, `attachments/${name}`);
    changed = true;
  }
  return changed ? doc.body.innerHTML : html;
}

/** Links to the attached files the body does not show or link yet, one paragraph each. */
function attachmentLines(html: string, names: readonly string[]): string {
  const linked = new Set<string>();
  for (const m of html.matchAll(/(?:src|href)="attachments\/([^"]*)"/g)) linked.add(m[1]);
  const missing = names.filter((n) => !linked.has(n) && !linked.has(encodeURI(n)));
  const attr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
  return missing.map((n) => `<p><a href="attachments/${attr(n)}">${attr(n)}</a></p>`).join('');
}

/** The files directly in a plain note's resources/ (its images are in resources/images/). */
async function plainAttachmentFiles(notePath: string): Promise<string[]> {
  const entries = await fs.readDir(`${notePath}/resources`).catch(() => []);
  return entries.filter((e) => e.isFile && !e.name.startsWith('.')).map((e) => e.name);
}

/** Note links: to an exported note they become relative, to any other only their text stays. */
export function rewriteNoteLinks(markdown: string, folderOf: (noteId: string) => string | undefined): string {
  // The converter escapes "_" in plain text ("\_"), so a bare address may carry the escapes.
  const part = String.raw`(?:[A-Za-z0-9-]|\\?_)+`;
  const url = String.raw`quillmar://note/${part}/(${part})`;
  const target = (id: string) => {
    const folder = folderOf(id.replace(/\\_/g, '_'));
    return folder === undefined ? null : `../${folder}/note.md`;
  };
  const linked = markdown.replace(new RegExp(String.raw`\[([^\]]*)\]\(<?${url}>?(?: "[^"]*")?\)`, 'g'), (_, text: string, id: string) => {
    const to = target(id);
    return to === null ? text : `[${text}](${to})`;
  });
  return linked.replace(new RegExp(url, 'g'), (_, id: string) => target(id) ?? '');
}

const liveResources = (note: NoteEntry) =>
  ((note.encryptedResources ?? []) as EncryptedResourceEntry[]).filter(
    (r) => r && typeof r.id === 'string' && !r.trashedFrom && !(r.folder ?? '').split('/').includes('.trash'),
  );

type Gate = ReturnType<typeof sharedLimit>;

/**
 * Writes a note's attachments; `gate` holds the file work of every note to five at a time.
 * `madeFolder`: attachments/ was made, and with it the note's folder.
 */
async function writeAttachments(
  note: NoteEntry,
  html: string,
  dir: string,
  nb: ExportNotebook,
  gate: Gate,
): Promise<{ html: string; missing: number; madeFolder: boolean }> {
  const attachments = `${dir}/attachments`;
  const names = new UniqueNames();
  let missing = 0;
  if (note.isEncrypted) {
    const folders = (note.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[];
    const ext = String(nb.encryption?.file_extension ?? '') || '.dat';
    const resources = liveResources(note);
    const byName = new Map<string, string>();
    if (resources.length > 0) await fs.mkdir(attachments, { recursive: true });
    await eachLimited(resources, LIMIT, async (r) => {
      // A display name is the user's: made a plain file name, it stays inside attachments/.
      const name = names.claim(safeFileName(r.name || r.id), true);
      try {
        await gate(() =>
          decryptResourceToFile({
            resourcePath: encryptedResourcePath(note.path, r, folders, ext),
            outputPath: `${attachments}/${name}`,
            notebookId: nb.id,
          }),
        );
        if (!byName.has(r.name)) byName.set(r.name, name);
      } catch {
        missing++;
      }
    });
    const stored = rewriteSrcs(rewriteForEncrypted(html, resources, ext), (path) => byName.get(lastSegment(path)) ?? null);
    // a file that is no image and that the body does not link gets a link of its own
    const files = resources
      .filter((r) => !(r.folder ?? '').split('/').includes('images') && byName.has(r.name))
      .map((r) => byName.get(r.name)!);
    return { html: stored + attachmentLines(stored, files), missing, madeFolder: resources.length > 0 };
  }
  const byPath = new Map<string, string>();
  rewriteSrcs(html, (path) => (byPath.has(path) || byPath.set(path, names.claim(lastSegment(path), true)), null));
  // the attached files no reference names are written too, each with a link
  const unlinked = (await plainAttachmentFiles(note.path)).filter((name) => !byPath.has(name));
  for (const name of unlinked) byPath.set(name, names.claim(name, true));
  if (byPath.size > 0) await fs.mkdir(attachments, { recursive: true });
  const copy = async ([from, to]: [string, string]) => {
    await gate(() => fs.copyFile(`${note.path}/resources/${from}`, `${attachments}/${to}`)).catch(() => void missing++);
  };
  await eachLimited([...byPath], LIMIT, copy);
  const rewritten = rewriteSrcs(html, (path) => byPath.get(path) ?? null);
  return {
    html:
      rewritten +
      attachmentLines(
        rewritten,
        unlinked.map((name) => byPath.get(name)!),
      ),
    missing,
    madeFolder: byPath.size > 0,
  };
}

const cut40 = (text: string) => [...text].slice(0, 40).join('');

/** Exports the notes and answers the counts; `exportFullNotebook` adds the dialogs around it. */
export async function exportNotesTo(
  dest: string,
  notes: readonly NoteEntry[],
  nb: ExportNotebook,
  folios: readonly { id: string; name: string }[],
  options: NotebookExportOptions,
): Promise<NotebookExportCounts> {
  const folderNames = new UniqueNames();
  // A note titled like the manifest must not take its place.
  folderNames.claim(MANIFEST);
  const folders = new Map(notes.map((n) => [n.id, folderNames.claim(noteFolderName(n))]));
  const skipped = (n: NoteEntry) => n.isEncrypted && !options.notebookUnlocked;
  const linkable = new Set(notes.filter((n) => !skipped(n)).map((n) => n.id));
  const folderOfLinked = (id: string) => (linkable.has(id) ? folders.get(id) : undefined);
  const counts: NotebookExportCounts = { exported: 0, failed: 0, skipped: 0, incompleteAttachments: 0 };
  const written = new Array<boolean>(notes.length).fill(false);
  const converter = gfmConverter();
  const gate = sharedLimit(LIMIT);
  // The host makes folders and writes files one after another, each write waiting for the
  // disk; contents are read ahead of that work (five reads at a time, a few notes ahead), so
  // that a note's folder and file never wait for its read.
  const readGate = sharedLimit(LIMIT);
  const contents = new Map<number, Promise<string | null>>();
  let readFrom = 0;
  const readAhead = (until: number) => {
    for (; readFrom < Math.min(until, notes.length); readFrom++) {
      const n = notes[readFrom]!;
      if (skipped(n) || n.content !== '') continue;
      contents.set(
        readFrom,
        readGate(() => notesDbLoadNoteContent(options.notebookPath, { noteId: n.id })).catch(() => null),
      );
    }
  };
  // The notes' files go out many to a call (their folders made on the way), a few calls at
  // a time, as the notes are converted.
  const batch: { i: number; path: string; data: string }[] = [];
  const writes: Promise<void>[] = [];
  const writeGate = sharedLimit(LIMIT);
  const flush = () => {
    const these = batch.splice(0);
    if (these.length === 0) return;
    writes.push(
      writeGate(() => fs.writeTextFiles(these, { folders: true })).then(
        (results) =>
          results.forEach((r, k) => {
            if (r.status === 'fulfilled') {
              counts.exported++;
              written[these[k]!.i] = true;
            } else {
              console.warn('[export] note failed:', notes[these[k]!.i]!.id, r.reason);
              counts.failed++;
            }
          }),
        (err: unknown) => {
          console.warn('[export] notes failed:', err);
          counts.failed += these.length;
        },
      ),
    );
  };
  // Five notes at a time, each converted once its content is there.
  await eachLimited(notes, LIMIT, async (note, i) => {
    readAhead(i + 1 + READ_AHEAD);
    if (skipped(note)) return void counts.skipped++;
    const html = note.content !== '' ? note.content : await contents.get(i);
    contents.delete(i);
    if (typeof html !== 'string') return void counts.failed++;
    try {
      const dir = `${dest}/${folders.get(note.id)!}`;
      const withFiles = await writeAttachments(note, html, dir, nb, gate);
      counts.incompleteAttachments += withFiles.missing;
      const body = rewriteNoteLinks(converter.turndown(withFiles.html), folderOfLinked);
      batch.push({ i, path: `${dir}/note.md`, data: withFrontMatter(note, body) });
      if (batch.length >= WRITE_BATCH) flush();
    } catch (err) {
      console.warn('[export] note failed:', note.id, err);
      counts.failed++;
    }
  });
  flush();
  await Promise.all(writes);
  const exported = notes.filter((_, i) => written[i]);
  counts.failed += counts.incompleteAttachments;
  const manifest = {
    schemaVersion: '1',
    exportedAt: new Date().toISOString(),
    app: 'Quillmar',
    notebook: { id: nb.id, name: nb.name ?? '', emoji: nb.emoji ?? '', theme: nb.theme || 'default', coverColor: nb.coverColor ?? '' },
    folios: folios.map((f) => ({ id: f.id, name: f.name })),
    incompleteAttachments: counts.incompleteAttachments,
    notes: exported.map((n) => ({
      id: n.id,
      title: cut40(derivedTitle(n)),
      folioIds: n.memberFolioIds ?? [],
      exportedPath: `${folders.get(n.id)!}/note.md`,
    })),
  };
  await fs.writeTextFile(`${dest}/${MANIFEST}`, JSON.stringify(manifest, null, 2));
  return counts;
}

/**
 * The notebook (or selection) export the sidebar's notebook menu and the note list call:
 * asks for the folder, exports, and reports the outcome in a message titled "Quillmar".
 */
export async function exportFullNotebook(
  notes: readonly NoteEntry[],
  nb: ExportNotebook,
  folios: readonly { id: string; name: string }[],
  language: string,
  options: NotebookExportOptions,
): Promise<void> {
  const lang = isLanguageCode(language) ? language : 'en';
  await loadLanguage(lang).catch(() => undefined);
  let dest: string;
  try {
    const picked = options.destDir ?? (await dialogs.open({ directory: true, title: translate(lang, 'export.dir_select_label') }));
    if (typeof picked !== 'string') return;
    await call('grant_fs_scope', { path: picked });
    dest = picked;
  } catch (err) {
    return console.warn('[export] notebook export not started:', err);
  }
  const c = await exportNotesTo(dest, notes, nb, folios, options).catch(
    (err: unknown) => (
      console.warn('[export] manifest failed:', err),
      { exported: 0, failed: notes.length, skipped: 0, incompleteAttachments: 0 }
    ),
  );
  const message =
    c.failed > 0
      ? translate(lang, 'export.failed_partial_message', { n: c.exported, failed: c.failed })
      : c.skipped > 0
        ? translate(lang, 'export.skipped_message', { n: c.exported, skipped: c.skipped })
        : translate(lang, 'export.done_message', { n: c.exported });
  await pageDialogs.message(message, { title: 'Quillmar' }).catch(() => undefined);
}
