// The avatar shown on the posts of every compact window: an image the person picks, kept in the
// page's local storage as a data URL.

import { dialogs, fs } from '../client/shell';
import { getMimeType } from '../client/helpers';
import { bytesToBase64 } from '../storage/resources';
import { isAcceptedDiaryImage } from './diaryModel';

export const AVATAR_KEY = 'compact_avatar_data_url';

export function readAvatar(): string | null {
  try {
    return localStorage.getItem(AVATAR_KEY);
  } catch {
    return null;
  }
}

/** An image picked as the avatar of every compact window, kept as a data URL. */
export async function pickAvatar(): Promise<string | null> {
  const picked = await dialogs.open({ multiple: false }).catch(() => null);
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path || !isAcceptedDiaryImage(path)) return null;
  const url = `data:${getMimeType(path)};base64,${bytesToBase64(await fs.readFile(path))}`;
  try {
    localStorage.setItem(AVATAR_KEY, url);
  } catch {
    // without storage the avatar shows in this window only
  }
  return url;
}
