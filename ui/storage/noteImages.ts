// Images the editor adds to a plain note: the bytes go under a new name into the note's
// resources/images folder and the editor shows them through the local-file address.

import { joinPath, getMimeType } from '../client/helpers';
import { dialogs, fs } from '../client/shell';
import { openImageInDefaultViewer, prepareDragHttp } from '../client/commands';
import { parseVaultResourceUrl } from '../client/vaultUrl';
import type { EditorNote, StoredImage } from './editorContracts';
import { addEncryptedResourceData, bytesToBase64, type AddedEncryptedResource } from './resources';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';
import { localFileUrl, localFileUrlPath, newImageName } from './storedHtml';

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp'];
export const isImageFileName = (name: string) => IMAGE_EXTENSIONS.includes((/\.([^./\\]+)$/.exec(name)?.[1] ?? '').toLowerCase());

// A new name in the note's resources/images, filled by `write`.
async function placeNewImage(note: EditorNote, mime: string, write: (path: string) => Promise<unknown>): Promise<StoredImage> {
  const folder = joinPath(note.path, 'resources', 'images');
  await fs.mkdir(folder, { recursive: true });
  const name = newImageName(mime);
  await write(joinPath(folder, name));
  const reference = `resources/images/${name}`;
  return { displayUrl: localFileUrl(joinPath(note.path, reference)), reference };
}

export const storePlainImage = (note: EditorNote, bytes: Uint8Array, mime: string) =>
  placeNewImage(note, mime, (path) => fs.writeFile(path, bytes));

/** Copies an image file into the note's resources/images under a new name. */
export const copyPlainImage = (note: EditorNote, from: string) => placeNewImage(note, getMimeType(from), (path) => fs.copyFile(from, path));

/** The image files the user picks in the file dialog, read with their MIME types. */
export async function pickImageFiles(title?: string, filterName = 'Image'): Promise<{ bytes: Uint8Array; mime: string }[]> {
  const picked = await dialogs.open({ multiple: true, title, filters: [{ name: filterName, extensions: IMAGE_EXTENSIONS }] });
  const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
  const files = [];
  for (const path of paths.filter(isImageFileName)) files.push(await readImageFile(path));
  return files;
}

export async function readImageFile(path: string): Promise<{ bytes: Uint8Array; mime: string }> {
  return { bytes: await fs.readFile(path), mime: getMimeType(path) };
}

export interface EncryptedImageTarget {
  notebookId: string;
  /** The notebook's encrypted-file extension; unknown refuses the image. */
  fileExtension: string | null;
  unlocked: boolean;
  resources: EncryptedResourceEntry[];
  folders: EncryptedResourceFolderEntry[];
}

/**
 * Stores image bytes as an encrypted resource of the note in "/images"; the note shows it
 * from a data URL, which the editor maps back to `resources/images/<name>`. Never a plain file.
 */
export async function storeEncryptedImage(
  note: EditorNote,
  target: EncryptedImageTarget,
  bytes: Uint8Array,
  mime: string,
): Promise<StoredImage & { added: AddedEncryptedResource }> {
  if (!target.unlocked || target.fileExtension === null) throw new Error('notebook locked');
  const added = await addEncryptedResourceData(
    { id: note.id, folderPath: note.path, encryptedResources: target.resources, encryptedResourceFolders: target.folders },
    newImageName(mime),
    bytes,
    mime,
    target.fileExtension,
    '/images',
    target.notebookId,
  );
  return { displayUrl: `data:${mime};base64,${bytesToBase64(bytes)}`, reference: `resources/images/${added.resource.name}`, added };
}

/** The file path inside a local-file address. */
export function localFilePath(src: string): string | null {
  const encoded = localFileUrlPath(src);
  if (encoded === null) return null;
  try {
    return decodeURIComponent(encoded.replace(/[?#].*$/, ''));
  } catch {
    return null;
  }
}

/**
 * Opens an image of the note in the system's viewer: a local file as it is, a vault image
 * of an unlocked notebook by its encrypted file (`resourcePath` finds it from the address).
 */
export async function openImageInViewer(
  src: string,
  vault: { unlocked: boolean; resourcePath(res: string): string | null; outputName(res: string): string } | null,
): Promise<void> {
  const file = localFilePath(src);
  if (file) {
    await openImageInDefaultViewer({ mode: 'plain', path: file, notebookId: null, outputName: null });
    return;
  }
  const ref = parseVaultResourceUrl(src);
  const path = ref && vault?.unlocked ? vault.resourcePath(ref.res) : null;
  if (!ref || !vault || !path) throw new Error('not an image this note can open');
  await openImageInDefaultViewer({ mode: 'encrypted', path, notebookId: ref.k, outputName: vault.outputName(ref.res) });
}

export interface PreparedDrag {
  mime: string;
  name: string;
  url: string;
}

/** The file extension for an image type: its subtype up to any "+", "jpeg" written "jpg". */
export const imageFileExt = (mime: string) => (mime.split('/')[1] || 'png').split('+')[0].replace('jpeg', 'jpg');

/** The file name an image is dragged out under. */
export function dragFileName(src: string, reference: string | null, mime: string, now: number): string {
  const local = localFilePath(src);
  if (local) return local.split('/').pop()!;
  if (reference) return reference.split('/').pop()!;
  return `image_${now}.${imageFileExt(mime)}`;
}

/**
 * The image menu's "add as resource" for a plain note: the image is copied into the root of
 * the note's resources under its file name (`img_<ms>.<ext>` for one without a file), after
 * `confirmOverwrite` agreed when that name is taken. The name, and whether it is a file the
 * resources did not have before; null when declined.
 */
export async function addPlainImageResource(
  note: EditorNote,
  src: string,
  reference: string | null,
  confirmOverwrite: () => boolean | Promise<boolean>,
  now: number = Date.now(),
): Promise<{ name: string; created: boolean } | null> {
  const local = localFilePath(src);
  const image = local ? null : await fetchImageBytes(src);
  const name = local ? local.split('/').pop()! : reference ? reference.split('/').pop()! : `img_${now}.${imageFileExt(image!.mime)}`;
  const folder = joinPath(note.path, 'resources');
  const dest = joinPath(folder, name);
  if (local === dest) return { name, created: false };
  const taken = await fs.exists(dest);
  if (taken && !(await confirmOverwrite())) return null;
  await fs.mkdir(folder, { recursive: true });
  if (local) await fs.copyFile(local, dest);
  else await fs.writeFile(dest, image!.bytes);
  return { name, created: !taken };
}

/**
 * The same for an encrypted note: the image becomes an encrypted resource in the root
 * folder; a vault image already is a resource (null).
 */
export async function addEncryptedImageResource(
  note: EditorNote,
  target: EncryptedImageTarget,
  src: string,
  reference: string | null,
  now: number = Date.now(),
): Promise<AddedEncryptedResource | null> {
  if (parseVaultResourceUrl(src)) return null;
  if (!target.unlocked || target.fileExtension === null) throw new Error('notebook locked');
  const { bytes, mime } = await fetchImageBytes(src);
  const name = reference ? reference.split('/').pop()! : `img_${now}.${imageFileExt(mime)}`;
  return addEncryptedResourceData(
    { id: note.id, folderPath: note.path, encryptedResources: target.resources, encryptedResourceFolders: target.folders },
    name,
    bytes,
    mime,
    target.fileExtension,
    '/',
    target.notebookId,
  );
}

/** Hands an image's bytes to the shell's drag server; the drag then carries its loopback address. */
export async function prepareImageDrag(src: string, reference: string | null, now: number = Date.now()): Promise<PreparedDrag> {
  const { bytes, mime } = await fetchImageBytes(src);
  const name = dragFileName(src, reference, mime, now);
  const [port, token] = await prepareDragHttp({ base64Data: bytesToBase64(bytes), mimeType: mime, filename: name });
  return { mime, name, url: `http://127.0.0.1:${port}/drag/${token}/${encodeURIComponent(name)}` };
}

/** The bytes of an image from elsewhere: a local file through the shell, anything else fetched. */
export async function fetchImageBytes(src: string): Promise<{ bytes: Uint8Array; mime: string }> {
  const local = localFilePath(src);
  if (local) return readImageFile(local);
  const res = await fetch(src);
  if (!res.ok) throw new Error(`image not readable: ${res.status}`);
  return { bytes: new Uint8Array(await res.arrayBuffer()), mime: res.headers.get('content-type')?.split(';')[0] || 'image/png' };
}
