// The resource panel's virtual drive controls: the drive letter, mount and unmount, the
// drive's state and its errors, and the files still open on it.

import { useState } from 'react';
import { FolderOpen, HardDrive, LoaderCircle, Power } from 'lucide-react';
import { call } from '../client/invoke';
import { pageDialogs } from '../controls/PageQuestions';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore } from '../state/store';
import { DEFAULT_DRIVE_LETTER, DRIVE_LETTERS, mountErrorKey } from './drive';

export function DriveControls(props: { noteId: string; unlocked: boolean }) {
  const t = useTranslation();
  const s = () => getWindowStore().getState();
  const mount = useAppStore((st) => st.winfspMount);
  const status = useAppStore((st) => st.winfspStatus);
  const error = useAppStore((st) => st.winfspError);
  const blocked = useAppStore((st) => st.winfspBlockedPaths);
  const [letter, setLetter] = useState(DEFAULT_DRIVE_LETTER);
  const [notice, setNotice] = useState<string | null>(null);
  const mine = mount?.noteId === props.noteId;
  const errorKey = mountErrorKey(error);

  const doMount = async () => {
    setNotice(null);
    await s().mountWinfspForNote(props.noteId, letter, {
      confirmSwap: () =>
        pageDialogs
          .ask(t('resource.winfsp_swap_confirm'), { title: t('resource.winfsp_swap_title'), okLabel: t('resource.winfsp_swap_ok') })
          .catch(() => false),
    });
  };
  const doUnmount = async () => {
    setNotice(null);
    const out = await s().stopWinfspAndApply({ force: false, reason: 'manual-unmount', mode: 'interactive' });
    if (out === 'open-handles') {
      const paths = s().winfspBlockedPaths;
      const text = `${t('resource.winfsp_open_files_unmount')}${paths.length > 0 ? `\n\n${t('resource.winfsp_blocked_files_label')}:\n${paths.join('\n')}` : ''}`;
      const force = await pageDialogs
        .ask(text, { title: t('resource.winfsp_open_files_title'), okLabel: t('resource.winfsp_open_files_force') })
        .catch(() => false);
      if (force) await s().stopWinfspAndApply({ force: true, reason: 'manual-unmount', mode: 'interactive' });
    } else if (out === 'encrypting') setNotice(t('resource.winfsp_encrypting_wait'));
    else if (out === 'timeout') setNotice(t('resource.winfsp_stop_timeout'));
  };

  return (
    <div className="qm-res-drive" data-testid="drive-controls" data-status={status} data-mounted={mine || undefined}>
      <HardDrive size={14} aria-hidden />
      <span>{t('resource.virtual_drive')}</span>
      {mine ? (
        <>
          {/* Where the files are: the folder the drive is mounted on (a letter means nothing here). */}
          <span className="qm-res-drive-state" data-testid="drive-mounted" title={mount.mountPath ?? mount.driveLetter}>
            {t('resource.drive_mounted')} ({mount.mountPath ?? mount.driveLetter})
          </span>
          <button
            type="button"
            aria-label={t('resource.open_in_explorer')}
            title={t('resource.open_in_explorer')}
            onClick={() => void call('open_drive_in_explorer', { driveLetter: mount.driveLetter }).catch(() => undefined)}
          >
            <FolderOpen size={14} />
          </button>
          <button
            type="button"
            data-testid="drive-unmount"
            aria-label={t('resource.unmount_drive')}
            title={t('resource.unmount_drive')}
            disabled={status === 'stopping'}
            onClick={() => void doUnmount()}
          >
            {status === 'stopping' ? <LoaderCircle size={14} /> : <Power size={14} />}
            <span>{status === 'stopping' ? t('resource.unmounting') : t('resource.unmount_drive')}</span>
          </button>
        </>
      ) : (
        <>
          <select
            aria-label={t('resource.drive_letter')}
            value={letter}
            disabled={!props.unlocked || status === 'mounting'}
            onChange={(e) => setLetter(e.target.value)}
          >
            {DRIVE_LETTERS.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
          <button
            type="button"
            data-testid="drive-mount"
            aria-label={t('resource.mount_virtual_drive')}
            title={props.unlocked ? t('resource.mount_virtual_drive') : t('resource.mount_locked_tooltip')}
            disabled={!props.unlocked || status === 'mounting' || status === 'stopping'}
            onClick={() => void doMount()}
          >
            {status === 'mounting' ? <LoaderCircle size={14} /> : <HardDrive size={14} />}
            <span>{status === 'mounting' ? t('resource.mounting') : t('resource.mount_virtual_drive')}</span>
          </button>
        </>
      )}
      {errorKey && (
        <span
          className="qm-res-drive-error"
          role="alert"
          data-testid="drive-error"
          title={errorKey === 'resource.error' ? (error ?? undefined) : undefined}
        >
          {t(errorKey)}
        </span>
      )}
      {mine && mount.snapshotStale && <span className="qm-res-drive-error">{t('resource.mount_snapshot_stale')}</span>}
      {notice && <span role="status">{notice}</span>}
      {mine && blocked.length > 0 && <span title={blocked.join('\n')}>{t('resource.winfsp_open_files_error')}</span>}
    </div>
  );
}
