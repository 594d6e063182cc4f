// The notice of an encrypted note's files whose folder is gone: the first of them listed (all on
// request), each with a button that makes its missing folders again, one segment after another.

import { useState } from 'react';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore } from '../state/store';
import { sanitizeFolderName } from './resourceFolders';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

const ORPHANS_SHOWN = 20;

// Whether every segment of a folder path could be a folder's name as it is.
function orphanFolderValid(folder: string | undefined): boolean {
  return (folder ?? '')
    .split('/')
    .filter(Boolean)
    .every((seg) => {
      try {
        return sanitizeFolderName(seg) === seg;
      } catch {
        return false;
      }
    });
}

/** Drawn while `visible`; the list stays opened or closed across a hiding. */
export function ResourceOrphans(props: { noteId: string; orphans: EncryptedResourceEntry[]; visible: boolean }) {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  const { noteId, orphans } = props;
  if (!props.visible || orphans.length === 0) return null;
  const restore = async (r: EncryptedResourceEntry) => {
    const s = getWindowStore().getState;
    const segments = (r.folder ?? '').split('/').filter(Boolean);
    for (let i = 0; i < segments.length; i++) {
      const path = `/${segments.slice(0, i + 1).join('/')}`;
      const known = s().notes.find((n) => n.id === noteId)?.encryptedResourceFolders as EncryptedResourceFolderEntry[] | undefined;
      if (known?.some((f) => f.path.toLowerCase() === path.toLowerCase())) continue;
      const made = await s().createEncryptedResourceFolder(noteId, segments[i]!, i === 0 ? '/' : `/${segments.slice(0, i).join('/')}`);
      if (!made) return s().setError(t('resource.orphan_restore_failed', { name: segments[i]! }));
    }
  };
  return (
    <div className="qm-res-notice qm-res-orphans" role="note" data-testid="resource-orphans">
      <div>
        <strong>{t('resource.orphan_notice_title', { n: orphans.length })}</strong> {t('resource.orphan_notice_desc')}
      </div>
      <ul>
        {(open ? orphans : orphans.slice(0, ORPHANS_SHOWN)).map((r) => {
          const valid = orphanFolderValid(r.folder);
          return (
            <li key={r.id}>
              <span>
                {r.folder}/{r.name}
              </span>
              <button
                type="button"
                data-testid="resource-orphan-restore"
                disabled={!valid}
                title={valid ? undefined : t('resource.orphan_invalid_name')}
                onClick={() => void restore(r)}
              >
                {t('resource.orphan_restore_button')}
              </button>
            </li>
          );
        })}
      </ul>
      {orphans.length > ORPHANS_SHOWN && (
        <button type="button" onClick={() => setOpen(!open)}>
          {open ? t('resource.orphan_show_less') : t('resource.orphan_show_more', { n: orphans.length - ORPHANS_SHOWN })}
        </button>
      )}
    </div>
  );
}
