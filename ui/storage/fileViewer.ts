// What the file viewer can show of a resource, decided from its MIME type and size before
// anything is read, and the volume it remembers for media.

import type { MessageKey } from '../i18n/keys';

export type ViewerKind = 'image' | 'video' | 'audio' | 'pdf' | 'text' | 'unsupported';

/** Files decrypted into memory for the viewer are at most this big (100 MiB). */
export const DIRECT_PREVIEW_LIMIT = 104_857_600;
/** While media plays the viewer tells the idle lock every this often that someone is there. */
export const MEDIA_ACTIVITY_MS = 5_000;
export const VOLUME_STORAGE_KEY = 'fileviewer_volume';

const HEIF = new Set(['image/heic', 'image/heif', 'image/heic-sequence', 'image/heif-sequence']);
const DRIVE_ONLY_VIDEO = new Set([
  'video/x-msvideo',
  'video/x-matroska',
  'video/x-ms-wmv',
  'video/x-ms-asf',
  'video/x-flv',
  'video/dv',
  'video/mp2t',
  'video/mjpeg',
]);

export function viewerKind(mime: string | null | undefined): ViewerKind {
  const m = (mime ?? '').toLowerCase().split(';')[0]!.trim();
  if (HEIF.has(m)) return 'unsupported';
  if (m.startsWith('image/')) return 'image';
  if (m.startsWith('video/')) return 'video';
  if (m.startsWith('audio/')) return 'audio';
  if (m === 'application/pdf') return 'pdf';
  if (m.startsWith('text/') || m === 'application/json' || m === 'application/xml') return 'text';
  return 'unsupported';
}

export const isDriveOnlyVideo = (mime: string | null | undefined) => DRIVE_ONLY_VIDEO.has((mime ?? '').toLowerCase().split(';')[0]!.trim());

export interface ViewerFile {
  name: string;
  mimeType: string;
  plainPath?: string;
  encResourcePath?: string;
  notebookId?: string;
  encNotebookId?: string;
  originalSize?: number | null;
  directDecrypt?: boolean;
  /** The file's path on the mounted drive, when the note is mounted. */
  virtualDrivePath?: string | null;
}

/** The message shown in place of a preview, or null when the file may be shown. */
export function previewRefusal(file: ViewerFile): MessageKey | null {
  const kind = viewerKind(file.mimeType);
  if (kind === 'unsupported') return 'fileviewer.unsupported_format';
  if (kind === 'video' && isDriveOnlyVideo(file.mimeType)) return 'fileviewer.video_use_virtual_drive';
  if (!file.directDecrypt) return file.encResourcePath || file.plainPath ? null : 'fileviewer.unsupported_format';
  if (!file.encResourcePath || !(file.encNotebookId ?? file.notebookId)) return 'fileviewer.unsupported_format';
  const size = file.originalSize;
  if (typeof size !== 'number' || !Number.isFinite(size) || size < 0 || size > DIRECT_PREVIEW_LIMIT)
    return 'fileviewer.too_large_to_preview';
  return null;
}

/** The kinds the desktop's own viewer or player may be handed. */
const OUTSIDE_KINDS = new Set(['pdf', 'image', 'video', 'audio']);

/**
 * The arguments of `open_resource_in_default_app` for a file the desktop's viewer can show,
 * or null when there is none to offer (another kind, no notebook known): a plain file is opened
 * where it lies, an encrypted one through a decrypted private copy under its own name.
 */
export function outsideOpenRequest(
  file: ViewerFile,
): { mode: 'plain' | 'encrypted'; notebookId: string; path: string; outputName?: string } | null {
  if (!OUTSIDE_KINDS.has(viewerKind(file.mimeType))) return null;
  const notebookId = (file.encResourcePath ? (file.encNotebookId ?? file.notebookId) : file.notebookId) ?? '';
  if (!notebookId) return null;
  if (file.encResourcePath) return { mode: 'encrypted', notebookId, path: file.encResourcePath, outputName: file.name };
  return file.plainPath ? { mode: 'plain', notebookId, path: file.plainPath } : null;
}

/** The remembered media volume, 0 to 1 (1 when none or unreadable). */
export function storedVolume(storage: Pick<Storage, 'getItem'> | null): number {
  const raw = storage?.getItem(VOLUME_STORAGE_KEY);
  const v = raw === null || raw === undefined ? NaN : Number(raw);
  return Number.isFinite(v) && v >= 0 && v <= 1 ? v : 1;
}

/** The `n` key of a vault address: the two path parts before "/._data/". */
export function vaultNoteKey(resourcePath: string): string | undefined {
  const i = resourcePath.indexOf('/._data/');
  if (i < 0) return undefined;
  const parts = resourcePath.slice(0, i).split('/').filter(Boolean);
  return parts.length >= 2 ? parts.slice(-2).join('/') : undefined;
}
