// What the note's body gets for an image of the resource panel: an encrypted image decrypted
// for display with its checked reference, or a plain file of the note's images folder (copied
// there first when it lies elsewhere).

import { fs } from '../client/shell';
import { generateShortId, joinPath } from '../client/helpers';
import { localFileUrl } from './storedHtml';
import { getWindowStore } from '../state/store';
import type { NoteEntry } from '../state/noteEntry';
import { referenceOf } from './resourceNoteActions';
import { decryptResourceToDataUrl, mainResourceView } from './resourceDisplay';
import { encryptedResourcePath, resourceExtension } from './resourcePaths';
import type { PanelItem } from './resourcePanelView';
import type { EncryptedResourceFolderEntry } from './resourceTypes';
import type { PanelNotebook } from './ResourceThumb';

/** The image's display source and the reference the body stores. */
export async function imageToInsert(
  item: PanelItem,
  note: NoteEntry,
  nb: PanelNotebook,
  folders: EncryptedResourceFolderEntry[],
  encrypted: boolean,
): Promise<{ displaySrc: string; reference: string }> {
  if (encrypted) {
    const r = item.resource!;
    const path = encryptedResourcePath(note.path, r, folders, resourceExtension(nb.encryption?.file_extension));
    const displaySrc = await decryptResourceToDataUrl(mainResourceView, path, r.mimeType, nb.id);
    return { displaySrc, reference: (await getWindowStore().getState().prepareEncryptedInsertRef(note.id, r.id)) ?? referenceOf(r) };
  }
  const images = joinPath(note.path, 'resources', 'images');
  const inside = item.ref.startsWith(`${images}/`);
  const dot = item.name.lastIndexOf('.');
  const name = inside ? item.ref.slice(images.length + 1) : `img_${generateShortId(8)}${dot > 0 ? item.name.slice(dot) : ''}`;
  if (!inside) {
    await fs.mkdir(images, { recursive: true });
    await fs.copyFile(item.ref, joinPath(images, name));
  }
  return { displaySrc: localFileUrl(joinPath(images, ...name.split('/'))), reference: `resources/images/${name}` };
}
