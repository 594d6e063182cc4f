// The settings file of a converted notebook: which keys the destination's `.notebookinfo` gets
// and which it loses, per direction, and the issues the source's file raises. The result is
// sent to the back end as `set` and `removeKeys`, so keys this program does not know are kept
// or dropped deliberately, never by accident.

import { gateIssue, infoIssue, type PreservationDirection, type PreservationIssue } from './conversionIssues';

export const KNOWN_NOTEBOOKINFO_KEYS = new Set([
  'id',
  'name',
  'emoji',
  'coverColor',
  'theme',
  'lineSpacing',
  'pinnedNoteIds',
  'facetDefinitions',
  'persistentId',
  'noteCount',
  'mask_name',
  'mask_emoji',
  'encryption',
  'keyWrapLineage',
  'recovery_key_backup',
]);

export const KNOWN_ENCRYPTION_KEYS = new Set([
  'kdf',
  'kdf_version',
  'salt',
  'argon2_params',
  'password_wrapped_key',
  'recovery_wrapped_key',
  'verify_blob',
  'file_extension',
  'encrypted_name',
  'encrypted_emoji',
  'encrypted_theme',
  'encrypted_line_spacing',
  'encrypted_pinned_note_ids',
  'encrypted_persistent_id',
  'encrypted_facet_definitions',
]);

const RECOVERY_BACKUP_KEY = 'recovery_key_backup';
const OPTIONAL_REMOVE_KEYS = ['lineSpacing', 'pinnedNoteIds', 'persistentId'] as const;
const TEXT_KEYS = ['name', 'emoji', 'theme', 'coverColor', 'lineSpacing', 'persistentId'] as const;

export interface SourceNotebookInfo {
  /** The parsed file, or null when it could not be read at all. */
  info: Record<string, unknown> | null;
  /** Read from `.notebookinfo.bak` because the body was unreadable. */
  fromBackup: boolean;
}

export interface DestinationNotebookInfoInput {
  direction: PreservationDirection;
  source: SourceNotebookInfo;
  destinationId: string;
  /** The new `encryption` settings ("setup" and "rebuild"). */
  encryption?: Record<string, unknown>;
  /** The source's unknown `encryption` keys, re-sealed with the new key ("rebuild"). */
  carriedEncryption?: Record<string, unknown>;
  maskName?: string;
  maskEmoji?: string;
}

export interface DestinationNotebookInfo {
  set: Record<string, unknown>;
  removeKeys: string[];
  issues: PreservationIssue[];
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isSafeCount = (v: unknown) => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

/** The keys of the source's `encryption` that this program does not know. */
export function unknownEncryptionKeys(info: Record<string, unknown> | null): string[] {
  const enc = info?.encryption;
  return isObject(enc) ? Object.keys(enc).filter((k) => !KNOWN_ENCRYPTION_KEYS.has(k)) : [];
}

/** The issues of the source's settings file for one direction. */
export function notebookInfoIssues(direction: PreservationDirection, source: SourceNotebookInfo): PreservationIssue[] {
  const out: PreservationIssue[] = [];
  const info = source.info;
  if (!info) return [gateIssue('notebookinfo-unreadable', '.notebookinfo')];
  if (source.fromBackup && direction === 'setup') out.push(gateIssue('notebookinfo-unreadable', '.notebookinfo', { detail: 'fromBackup' }));
  for (const key of Object.keys(info).filter((k) => !KNOWN_NOTEBOOKINFO_KEYS.has(k))) {
    out.push((direction === 'setup' ? gateIssue : infoIssue)('unknown-notebookinfo-key', '.notebookinfo', { detail: key }));
  }
  for (const key of TEXT_KEYS) {
    if (key in info && typeof info[key] !== 'string')
      out.push(gateIssue('notebookinfo-unreadable', '.notebookinfo', { detail: `${key}#type` }));
  }
  if ('pinnedNoteIds' in info && !(Array.isArray(info.pinnedNoteIds) && info.pinnedNoteIds.every((x) => typeof x === 'string'))) {
    out.push(gateIssue('notebookinfo-unreadable', '.notebookinfo', { detail: 'pinnedNoteIds#type' }));
  }
  if (direction !== 'setup') {
    for (const key of unknownEncryptionKeys(info))
      out.push(gateIssue('unknown-encrypted-notebookinfo-key', '.notebookinfo', { detail: key }));
  }
  return out;
}

/** What the destination's settings file gets and loses, with the source file's issues. */
export function destinationNotebookInfo(input: DestinationNotebookInfoInput): DestinationNotebookInfo {
  const { direction, destinationId } = input;
  const info = input.source.info ?? {};
  const issues = notebookInfoIssues(direction, input.source);
  const set: Record<string, unknown> = {};
  const remove = new Set<string>([RECOVERY_BACKUP_KEY]);
  if (direction === 'remove') {
    Object.assign(set, { id: destinationId, name: info.name, emoji: info.emoji, coverColor: info.coverColor, theme: info.theme });
    for (const key of ['name', 'emoji', 'coverColor', 'theme']) if (set[key] === undefined) delete set[key];
    for (const key of OPTIONAL_REMOVE_KEYS) {
      if (info[key] !== undefined) set[key] = info[key];
      else remove.add(key);
    }
    for (const key of ['encryption', 'mask_name', 'mask_emoji']) remove.add(key);
  } else {
    if (!input.encryption) throw new Error(`destinationNotebookInfo: ${direction} needs the new encryption settings`);
    const encryption = direction === 'rebuild' ? { ...(input.carriedEncryption ?? {}), ...input.encryption } : { ...input.encryption };
    Object.assign(set, { id: destinationId, name: '', emoji: '', coverColor: info.coverColor ?? '#4a9eff', theme: 'default', encryption });
    set.mask_name = input.maskName ?? '';
    set.mask_emoji = input.maskEmoji ?? '';
    for (const key of OPTIONAL_REMOVE_KEYS) remove.add(key);
    if (direction === 'setup') {
      remove.add('facetDefinitions');
      for (const key of Object.keys(info)) if (!KNOWN_NOTEBOOKINFO_KEYS.has(key)) remove.add(key);
    }
  }
  if (isSafeCount(info.noteCount)) set.noteCount = info.noteCount;
  else remove.add('noteCount');
  for (const key of Object.keys(set)) remove.delete(key);
  return { set, removeKeys: [...remove].sort(), issues };
}
