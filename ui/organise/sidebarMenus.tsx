// The sidebar's context menus: a notebook's (settings, new folio, lock and unlock, the
// encryption entries, export, move to the trash) and a folio's (new child, settings, copy,
// delete), with the questions their entries ask first in the window's own page.

import { FileDown } from 'lucide-react';
import { pageDialogs } from '../controls/PageQuestions';
import type { AppStore } from '../state/store';
import type { Translate } from '../i18n/translator';
import type { Notebook } from '../vault/registry';
import type { Folio } from '../storage/folioRows';
import { allNotesForExport, exportNotesOfNotebook } from '../features/exportLaunch';
import { openDiaryCompactWindow } from './diaryMain';
import { descendantsOf, type MenuItem } from './FolioTree';
import { hasNamesake } from './NotebookRow';
import { sidebarPortPlugged, sidebarPorts } from './sidebarPorts';

export type SidebarDialog =
  | { kind: 'folio'; notebook: Notebook; editing: Folio | null; parentId: string | null }
  | { kind: 'copy'; folio: Folio }
  | { kind: 'tags' }
  | { kind: 'facets'; notebook: Notebook }
  | { kind: 'notebook'; notebookId: string }
  | null;

export interface SidebarMenuContext {
  store: AppStore;
  t: Translate;
  notebooks: readonly Notebook[];
  folios: readonly Folio[];
  /** Locked and not unlocked in this window. */
  isLocked(nb: Notebook): boolean;
  setDialog(dialog: SidebarDialog): void;
  expand(id: string): void;
}

const cancelled = () => false;

async function askDeleteFolio(c: SidebarMenuContext, f: Folio) {
  const kids = descendantsOf(
    c.folios.filter((x) => x.notebookId === f.notebookId),
    f.id,
  ).length;
  const text =
    kids > 0
      ? c.t('sidebar.delete_folio_confirm_with_children', { name: f.name, count: kids })
      : c.t('sidebar.delete_folio_confirm', { name: f.name });
  if (await pageDialogs.ask(text, { title: 'Quillmar' }).catch(cancelled)) await c.store.getState().deleteFolio(f.notebookId, f.id);
}

export function folioMenuItems(c: SidebarMenuContext, f: Folio): MenuItem[] {
  const notebook = c.notebooks.find((n) => n.id === f.notebookId)!;
  return [
    {
      key: 'create-child-folio',
      label: c.t('sidebar.create_child_folio'),
      run: () => (c.expand(f.id), c.setDialog({ kind: 'folio', notebook, editing: null, parentId: f.id })),
    },
    {
      key: 'folio-settings',
      label: c.t('sidebar.folio_settings'),
      run: () => c.setDialog({ kind: 'folio', notebook, editing: f, parentId: f.parentId }),
    },
    { key: 'copy-folio', label: c.t('sidebar.copy_folio_to_notebook'), run: () => c.setDialog({ kind: 'copy', folio: f }) },
    { key: 'delete-folio', label: c.t('sidebar.delete_folio'), divider: true, run: () => void askDeleteFolio(c, f) },
  ];
}

/** A question with its own title and action button, and Cancel. */
const askWith = (c: SidebarMenuContext, message: string, title: string, okLabel: string, kind?: 'warning') =>
  pageDialogs.ask(message, { title: c.t(title), okLabel: c.t(okLabel), cancelLabel: c.t('common.cancel'), kind }).catch(cancelled);

async function askRemoveEncryption(c: SidebarMenuContext, n: Notebook) {
  const ok = await askWith(
    c,
    c.t('sidebar.confirm_remove_encryption'),
    'sidebar.remove_encryption_title',
    'sidebar.confirm_remove_enc_button',
  );
  if (ok) sidebarPorts().removeEncryption(n.id);
}

// The whole notebook as Markdown; an encrypted one is asked about first.
async function exportNotebook(c: SidebarMenuContext, n: Notebook) {
  if (
    n.isLocked &&
    !(await askWith(c, c.t('export.encrypted_confirm_message'), 'export.encrypted_confirm_title', 'export.encrypted_confirm_ok'))
  )
    return;
  const notes = await allNotesForExport(c.store, n.id);
  if (notes) await exportNotesOfNotebook(c.store, n.id, notes);
}

async function askMoveToTrash(c: SidebarMenuContext, n: Notebook) {
  // Beside a notebook of the same name (an encrypted copy and its plain original) the
  // question says which one goes, with its note count.
  const question = c.t('sidebar.confirm_delete_notebook', { name: n.name });
  const which = hasNamesake(n, c.notebooks)
    ? `\n${c.t(n.isLocked ? 'sidebar.delete_notebook_which_encrypted' : 'sidebar.delete_notebook_which_plain', { count: n.noteCount })}`
    : '';
  const ok = await askWith(c, question + which, 'sidebar.delete_notebook_title', 'common.delete', 'warning');
  if (!ok) return;
  if (sidebarPortPlugged('deleteNotebook')) await sidebarPorts().deleteNotebook(n.id);
  else await c.store.getState().deleteNotebook(n.id);
}

type EncryptionPort = 'setupEncryption' | 'rebuildEncryption' | 'changePassword' | 'reissueRecoveryKey';

export function notebookMenuItems(c: SidebarMenuContext, n: Notebook): MenuItem[] {
  const { t } = c;
  const locked = c.isLocked(n);
  const items: MenuItem[] = [];
  if (!locked)
    items.push({
      key: 'notebook-settings',
      label: t('sidebar.notebook_settings'),
      run: () => c.setDialog({ kind: 'notebook', notebookId: n.id }),
    });
  if (!locked)
    items.push({
      key: 'create-folio',
      label: t('sidebar.create_folio'),
      run: () => c.setDialog({ kind: 'folio', notebook: n, editing: null, parentId: null }),
    });
  if (locked && sidebarPortPlugged('unlockNotebook'))
    items.push({ key: 'unlock', label: t('sidebar.unlock'), run: () => sidebarPorts().unlockNotebook(n.id) });
  // A locked notebook still takes posts: the compact window writes them with the key it may only seal with.
  if (locked) items.push({ key: 'post', label: t('sidebar.post'), run: () => void openDiaryCompactWindow(c.store, n) });
  if (n.isLocked && !locked && sidebarPortPlugged('lockNotebook'))
    items.push({ key: 'lock', label: t('sidebar.lock'), run: () => void sidebarPorts().lockNotebook(n.id) });
  const entry = (key: string, label: string, port: EncryptionPort) => {
    if (sidebarPortPlugged(port)) items.push({ key, label: t(label), run: () => sidebarPorts()[port](n.id) });
  };
  if (n.isLocked && !locked) {
    entry('recovery-key', 'sidebar.recovery_key', 'reissueRecoveryKey');
    entry('change-password', 'sidebar.change_password', 'changePassword');
    entry('rebuild-encryption', 'sidebar.rebuild_encryption', 'rebuildEncryption');
    if (sidebarPortPlugged('removeEncryption'))
      items.push({ key: 'remove-encryption', label: t('sidebar.remove_encryption'), run: () => void askRemoveEncryption(c, n) });
  }
  if (!n.isLocked) entry('setup-encryption', 'sidebar.setup_encryption', 'setupEncryption');
  if (!locked)
    items.push({
      key: 'export-notebook-md',
      label: t('sidebar.export_notebook_md'),
      icon: <FileDown size={14} aria-hidden />,
      run: () => void exportNotebook(c, n),
    });
  items.push({
    key: 'move-to-trash',
    label: t('sidebar.move_to_trash'),
    divider: items.length > 0,
    run: () => void askMoveToTrash(c, n),
  });
  return items;
}
