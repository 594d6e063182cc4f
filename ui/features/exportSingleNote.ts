// One note to one Markdown file chosen in a save dialog; the images it shows are copied
// into resources/images/ beside the file under names unique there.

import { dialogs, fs } from '../client/shell';
import { pageDialogs } from '../controls/PageQuestions';
import { decryptResourceToFile, notesDbLoadNoteContent } from '../client/commands';
import { resolveEncrypted } from '../storage/storedHtml';
import { eachLimited } from '../storage/bulk';
import { rewriteForEncrypted } from '../storage/noteCopyNames';
import { encryptedResourcePath } from '../storage/resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../storage/resourceTypes';
import { call } from '../client/invoke';
import { isLanguageCode, loadLanguage, translate } from '../i18n/translator';
import type { NoteEntry } from '../state/noteEntry';
import { UniqueNames, lastSegment, resourceSrcPath, singleFileName } from './markdownNames';
import { markdownBody, noteMarkdownConverter, withFrontMatter } from './markdownExport';

export interface SingleExportOptions {
  destPath?: string;
  notebookPath?: string;
  fileExt?: string;
  notebookId?: string;
  /** The catalogue language of the failure message ("en" when not given). */
  language?: string;
}

export const markdownConverter = () => noteMarkdownConverter(false);

async function noteHtml(note: NoteEntry, notebookPath: string | undefined): Promise<string> {
  if (note.content !== '') return note.content;
  if (notebookPath) {
    const loaded = await notesDbLoadNoteContent(notebookPath, { noteId: note.id }).catch(() => null);
    if (typeof loaded === 'string') return loaded;
  }
  return fs.readTextFile(note.notePath).catch(() => '');
}

/**
 * Rewrites every `src` under resources/ to resources/images/<unique name>; the same source
 * path keeps its first name. Answers the rewritten HTML and the copies to make.
 */
export function mapImages(html: string): { html: string; copies: { from: string; to: string }[] } {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const names = new UniqueNames();
  const byPath = new Map<string, string>();
  for (const el of doc.querySelectorAll('[src]')) {
    const path = resourceSrcPath(el.getAttribute('src') ?? '');
    if (path === null) continue;
    let name = byPath.get(path);
    if (name === undefined) byPath.set(path, (name = names.claim(lastSegment(path), true)));
    el.setAttribute('src', `resources/images/${name}`);
  }
  const copies = [...byPath].map(([from, to]) => ({ from, to }));
  return { html: copies.length > 0 ? doc.body.innerHTML : html, copies };
}

const parentOf = (path: string) => path.slice(0, path.lastIndexOf('/'));
const LIMIT = 5;

/** An encrypted note's images, found by folder and name (else by a name only one has), decrypted beside the file. */
async function decryptImages(
  note: NoteEntry,
  copies: { from: string; to: string }[],
  images: string,
  ext: string,
  notebookId: string,
): Promise<void> {
  const resources = ((note.encryptedResources ?? []) as EncryptedResourceEntry[]).filter((r) => r && typeof r.id === 'string');
  const folders = (note.encryptedResourceFolders ?? []) as EncryptedResourceFolderEntry[];
  await eachLimited(copies, LIMIT, async (c) => {
    const hit = resolveEncrypted(`resources/${c.from}`, resources);
    if (!hit) return;
    const resourcePath = encryptedResourcePath(note.path, hit.entry, folders, ext);
    await decryptResourceToFile({ resourcePath, outputPath: `${images}/${c.to}`, notebookId }).catch(() => undefined);
  });
}

export async function exportSingleNote(note: NoteEntry, options: SingleExportOptions = {}): Promise<void> {
  const dest = options.destPath ?? (await dialogs.save({ defaultPath: singleFileName(note) }));
  if (!dest) return;
  try {
    // The folder the person picked becomes writable for this export.
    if (!options.destPath) await call('grant_fs_scope', { path: parentOf(dest) });
    const ext = options.fileExt ?? '.dat';
    const resources = (note.encryptedResources ?? []) as EncryptedResourceEntry[];
    const stored = await noteHtml(note, options.notebookPath);
    const { html, copies } = mapImages(note.isEncrypted ? rewriteForEncrypted(stored, resources, ext) : stored);
    if (copies.length > 0) {
      const images = `${parentOf(dest)}/resources/images`;
      await fs.mkdir(images, { recursive: true });
      // A file that can't be copied leaves its link dangling; the text is still written.
      if (note.isEncrypted) await decryptImages(note, copies, images, ext, options.notebookId ?? note.notebookId);
      else
        await eachLimited(copies, LIMIT, (c) =>
          fs.copyFile(`${note.path}/resources/${c.from}`, `${images}/${c.to}`).then(
            () => undefined,
            () => undefined,
          ),
        );
    }
    await fs.writeTextFile(dest, withFrontMatter(note, markdownBody(markdownConverter(), html)));
  } catch (err) {
    console.warn('[export] single note failed:', err);
    const language = isLanguageCode(options.language) ? options.language : 'en';
    await loadLanguage(language).catch(() => undefined);
    await pageDialogs.message(translate(language, 'export.single_failed', { path: dest }), { title: 'Quillmar' }).catch(() => undefined);
  }
}

/** The note list's entry: an encrypted note's content is loaded first, else nothing is exported. */
export async function exportNoteFromList(
  note: NoteEntry,
  notebook: { id: string; path: string; encryption?: { file_extension?: unknown } },
  language: string,
): Promise<void> {
  let entry = note;
  if (note.isEncrypted && note.content === '') {
    const content = await notesDbLoadNoteContent(notebook.path, { noteId: note.id }).catch(
      (err: unknown) => (console.warn('[export] note content not loaded:', err), null),
    );
    if (typeof content !== 'string') return;
    entry = { ...note, content };
  }
  const ext = note.isEncrypted ? String(notebook.encryption?.file_extension ?? '') || '.dat' : undefined;
  await exportSingleNote(entry, { notebookPath: notebook.path, notebookId: notebook.id, language, ...(ext ? { fileExt: ext } : {}) });
}
