// Choosing and remembering the vault folder, and the notice it carries.

import { joinPath, normalizePath } from '../client/helpers';
import { call } from '../client/invoke';
import { dialogs, fs, stores, type BaseDirectory } from '../client/shell';
import { pageDialogs } from '../controls/PageQuestions';
import type { Translate } from '../i18n/translator';

export const SETTINGS_FILE = 'vault-settings.json';
export const VAULT_PICKER_TITLE = 'Quillmar のフォルダを選択してください';

export const README_FILE = 'README.txt';
export const README_TEXT = [
  'このフォルダは Quillmar が管理しています。',
  'ファイルやフォルダを手動で移動・削除・リネームすると、データが壊れる可能性があります。',
  'アプリ内の操作のみ使用してください。',
  '',
  'This folder is managed by Quillmar.',
  'Do not manually move, delete, or rename files or folders.',
].join('\n');

const settings = () => stores.open(SETTINGS_FILE);

export async function getSavedVaultPath(): Promise<string | null> {
  const v = await settings().get<unknown>('vaultPath');
  return typeof v === 'string' && v !== '' ? v : null;
}

export async function saveVaultPath(path: string): Promise<void> {
  const s = settings();
  await s.set('vaultPath', path);
  await s.save();
}

export async function readSettingsValue(key: string): Promise<unknown> {
  return settings()
    .get<unknown>(key)
    .catch(() => null);
}

/** The native folder picker, titled in the window's language when given; null when cancelled. */
export async function selectVaultFolder(title: string = VAULT_PICKER_TITLE): Promise<string | null> {
  const chosen = await dialogs.open({ directory: true, multiple: false, title });
  return typeof chosen === 'string' ? chosen : null;
}

const SPECIAL_FOLDERS: BaseDirectory[] = ['home', 'desktop', 'document', 'download'];

/** Whether the folder is one of the user's standard folders (compared exactly). */
export async function isSpecialFolder(path: string): Promise<boolean> {
  const target = normalizePath(path);
  for (const dir of SPECIAL_FOLDERS) {
    const known = await fs.resolveDirectory(dir).catch(() => null);
    if (known !== null && normalizePath(known) === target) return true;
  }
  return false;
}

/** Picks a vault folder, asking first before taking a folder that holds other files. */
export async function selectAndValidateVaultFolder(t: Translate): Promise<string | null> {
  for (;;) {
    const path = await selectVaultFolder(t('vault.picker_title'));
    if (path === null) return null;
    await call('grant_fs_scope', { path });
    if (await fs.exists(joinPath(path, 'manifest.json'))) return path;
    const nonEmpty = (await fs.readDir(path)).length > 0;
    if (!nonEmpty && !(await isSpecialFolder(path))) return path;
    const goOn = await pageDialogs.ask(t('vault.folder_choice_warning'), {
      title: t('vault.folder_choice_warning_title'),
      okLabel: t('vault.folder_choice_warning_continue'),
      cancelLabel: t('vault.folder_choice_warning_pick_another'),
    });
    if (goOn) return path;
  }
}

/** Writes the notice once; an existing file is never touched. */
export async function ensureReadme(vaultPath: string): Promise<void> {
  const path = joinPath(vaultPath, README_FILE);
  if (await fs.exists(path)) return;
  await fs.writeTextFile(path, README_TEXT);
}
