// What the note import reads: chosen note files (read at once for the preview, with the files
// left out of it, and read again in another encoding when one is not UTF-8) or an export folder
// (its layout detected, switchable, and its notes counted).

import { useState } from 'react';
import { grantFsScope } from '../client/commands';
import { dialogs } from '../client/shell';
import { useTranslation } from '../state/useTranslation';
import { fileNameOf } from './importedNote';
import { NotUtf8Error, OTHER_ENCODINGS } from './textEncoding';
import { NOTE_FILE_EXTENSIONS, NoteFileParseError, readNoteFiles, type NoteToImport } from './noteImport';
import { detectLayout, listFolderNotes, listPlainFolderNotes, type DetectedLayout, type FolderLayout } from './noteImportFolder';

export interface ChosenFolder {
  path: string;
  detected: DetectedLayout;
  layout: FolderLayout;
  count: number;
}

/** Chosen files that could not be read as UTF-8, to read again in `encoding`. */
export interface Undecoded {
  paths: string[];
  fileName: string;
  encoding: string;
  within?: string;
}

const countIn = async (path: string, layout: FolderLayout) => (await listFolderNotes(path, layout)).length;

/** `onRead` moves the dialog on: to the preview of read files, or to the options of a folder. */
export function useNoteImportSources(onRead: (next: 'preview' | 'options') => void) {
  const t = useTranslation();
  const [notes, setNotes] = useState<NoteToImport[]>([]);
  const [excluded, setExcluded] = useState<Set<number>>(new Set());
  const [folder, setFolder] = useState<ChosenFolder | null>(null);
  const [parseError, setParseError] = useState<string | null>(null);
  const [undecoded, setUndecoded] = useState<Undecoded | null>(null);

  const readChosen = async (paths: string[], encoding?: string, within?: string) => {
    setUndecoded(null);
    setParseError(null);
    try {
      const read = await readNoteFiles(paths, Date.now(), encoding, within);
      if (read.length === 0) {
        setParseError(t('import_notes.err_no_notes'));
        return;
      }
      setNotes(read);
      setExcluded(new Set());
      setFolder(null);
      onRead('preview');
    } catch (err) {
      if (err instanceof NoteFileParseError && err.reason instanceof NotUtf8Error) {
        setParseError(t('import_notes.err_not_utf8', { name: err.fileName }));
        setUndecoded({ paths, fileName: err.fileName, encoding: encoding ?? OTHER_ENCODINGS[0], within });
        return;
      }
      setParseError(err instanceof Error ? err.message : String(err));
    }
  };

  const chooseFiles = async () => {
    const picked = await dialogs
      .open({
        multiple: true,
        title: t('import_notes.btn_select_files'),
        filters: [{ name: t('import_notes.file_filter_name'), extensions: NOTE_FILE_EXTENSIONS }],
      })
      .catch(() => null);
    const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    if (paths.length === 0) return;
    setParseError(null);
    // A note file's images lie beside it: its folder becomes readable, as a chosen folder does.
    for (const folder of new Set(paths.map((p) => p.slice(0, p.length - fileNameOf(p).length - 1) || '/')))
      await grantFsScope({ path: folder }).catch(() => undefined);
    await readChosen(paths);
  };

  const chooseFolder = async () => {
    const picked = await dialogs.open({ directory: true, title: t('import.folder_select_title') }).catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setParseError(null);
    await grantFsScope({ path }).catch(() => undefined);
    const detected = await detectLayout(path).catch((): DetectedLayout => 'unknown');
    if (detected === 'unknown') {
      // a folder of no export layout: its Markdown files at any depth, read as chosen files are
      const files = await listPlainFolderNotes(path);
      if (files.length > 0) return readChosen(files, undefined, path);
    }
    const layout: FolderLayout = detected === 'onenote' ? 'onenote' : 'upnote';
    const count = await countIn(path, layout);
    if (count === 0) {
      setParseError(t('import_notes.err_no_notes_upnote'));
      return;
    }
    setFolder({ path, detected, layout, count });
    setNotes([]);
    onRead('options');
  };

  const switchLayout = async (layout: FolderLayout) => {
    if (!folder) return;
    setFolder({ ...folder, layout, count: await countIn(folder.path, layout) });
  };

  return {
    notes,
    excluded,
    setExcluded,
    chosen: notes.filter((_, i) => !excluded.has(i)),
    folder,
    parseError,
    undecoded,
    setUndecoded,
    readChosen,
    chooseFiles,
    chooseFolder,
    switchLayout,
  };
}
