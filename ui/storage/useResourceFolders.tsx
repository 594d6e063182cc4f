// The folder the resource panel shows and the folder actions: going into a folder, up and along
// the path, making a folder (its name asked in the panel's own prompt) and deleting an empty one.

import { useEffect, useState } from 'react';
import { joinPath } from '../client/helpers';
import { pageDialogs } from '../controls/PageQuestions';
import { PromptDialog } from '../controls/PromptDialog';
import { useQuestion } from '../controls/useQuestion';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore } from '../state/store';
import type { NoteEntry } from '../state/noteEntry';
import { createResourceFolder, deletePlainResourceFolder } from './resourceFolders';
import type { PanelItem } from './resourcePanelView';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

export function useResourceFolders(
  note: NoteEntry | null,
  encrypted: boolean,
  resources: readonly EncryptedResourceEntry[],
  folders: readonly EncryptedResourceFolderEntry[],
) {
  const t = useTranslation();
  const [encFolder, setEncFolder] = useState('/');
  const [plainFolder, setPlainFolder] = useState<string[]>([]);
  const folderName = useQuestion<true, string | null>(null);
  const noteKey = note ? `${note.notebookId}/${note.id}` : '';
  // A new note starts at the top.
  useEffect(() => {
    setEncFolder('/');
    setPlainFolder([]);
  }, [noteKey]);
  const s = () => getWindowStore().getState();

  const openFolder = (item: PanelItem) => {
    if (encrypted) setEncFolder(item.ref);
    else setPlainFolder([...plainFolder, item.name]);
  };
  const atTop = encrypted ? encFolder === '/' : plainFolder.length === 0;
  const goUp = () => {
    if (encrypted) setEncFolder(encFolder.slice(0, encFolder.lastIndexOf('/')) || '/');
    else setPlainFolder(plainFolder.slice(0, -1));
  };
  const crumbs = encrypted ? encFolder.split('/').filter(Boolean) : plainFolder;
  const goCrumb = (i: number) => {
    if (encrypted) setEncFolder(i < 0 ? '/' : `/${crumbs.slice(0, i + 1).join('/')}`);
    else setPlainFolder(plainFolder.slice(0, i + 1));
  };
  /** Where a file added now goes: the encrypted folder's name, or the plain folder's path. */
  const currentTarget = () => (encrypted ? encFolder : note ? joinPath(note.path, 'resources', ...plainFolder) : null);
  const parentTarget = () =>
    encrypted ? encFolder.slice(0, encFolder.lastIndexOf('/')) || '/' : joinPath(note!.path, 'resources', ...plainFolder.slice(0, -1));

  const newFolder = async () => {
    if (!note) return;
    const name = await folderName.ask(true);
    if (!name) return;
    if (encrypted) await s().createEncryptedResourceFolder(note.id, name, encFolder);
    else {
      try {
        await createResourceFolder(note.path, plainFolder.join('/'), name);
      } catch {
        s().setError(t('resource.folder_name_invalid'));
      }
      await s().refreshResources();
    }
  };
  const deleteFolder = async (item: PanelItem) => {
    if (!note) return;
    if (encrypted) {
      const hasAny =
        resources.some((r) => (r.folder ?? '').toLowerCase() === item.ref.toLowerCase()) ||
        folders.some((f) => f.path.toLowerCase().startsWith(`${item.ref.toLowerCase()}/`));
      if (hasAny) return s().setError(t('resource.folder_not_empty'));
      if (await pageDialogs.ask(t('resource.delete_folder_confirm', { name: item.name }), { title: 'Quillmar' }).catch(() => false))
        await s().deleteEncryptedResourceFolder(note.id, item.ref);
      return;
    }
    if (!(await pageDialogs.ask(t('resource.delete_folder_confirm_empty', { name: item.name })).catch(() => false))) return;
    try {
      await deletePlainResourceFolder(note.path, [...plainFolder, item.name].join('/'));
    } catch (err) {
      s().setError(t('resource.folder_delete_error', { msg: err instanceof Error ? err.message : String(err) }));
    }
    await s().refreshResources();
  };

  const prompt = folderName.shown && (
    <PromptDialog
      title={t('resource.new_folder')}
      message={t('resource.new_folder_prompt')}
      okLabel={t('common.create')}
      cancelLabel={t('common.cancel')}
      testId="resource-folder-prompt"
      inputTestId="resource-folder-name"
      okTestId="resource-folder-ok"
      onDone={folderName.answer}
    />
  );

  return {
    encFolder,
    plainFolder,
    crumbs,
    atTop,
    openFolder,
    goUp,
    goCrumb,
    currentTarget,
    parentTarget,
    newFolder,
    deleteFolder,
    /** The new folder's name prompt while it is asked. */
    prompt,
  };
}
