// The file viewer over the resource panel: one file at a time, moved through with the arrow
// keys and closed with Escape, on the shared modal dialog (the window behind is out of reach). Encrypted files are decrypted into memory (or shown through
// the vault address), plain ones read from disk.

import { useEffect, useRef, useState } from 'react';
import { ChevronLeft, ChevronRight, Download, ExternalLink, HardDrive, X } from 'lucide-react';
import { call } from '../client/invoke';
import { fs } from '../client/shell';
import { vaultResourceUrl } from '../client/vaultUrl';
import { localFileUrl } from './storedHtml';
import { Modal } from '../controls/Modal';
import { useTranslation } from '../state/useTranslation';
import { useAppStore } from '../state/store';
import { mainDragDropGuard } from '../window/dragDropGuard';
import {
  MEDIA_ACTIVITY_MS,
  VOLUME_STORAGE_KEY,
  outsideOpenRequest,
  previewRefusal,
  storedVolume,
  vaultNoteKey,
  viewerKind,
  type ViewerFile,
} from './fileViewer';
import { exportEncryptedResource } from './resources';
import { PdfView } from './PdfView';
import './fileViewer.css';

type Shown =
  | { state: 'loading' }
  | { state: 'refused'; key: Parameters<ReturnType<typeof useTranslation>>[0] }
  | { state: 'failed'; error: string }
  | { state: 'text'; text: string }
  | { state: 'url'; url: string }
  | { state: 'pdf'; bytes: Uint8Array };

const fromBase64 = (b64: string) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));

/** Tells the idle lock that someone is watching or listening. */
function markActivity(): void {
  window.dispatchEvent(new CustomEvent('quillmar:user-activity'));
}

export function FileViewer(props: { files: readonly ViewerFile[]; index: number; onIndex: (i: number) => void; onClose: () => void }) {
  const t = useTranslation();
  const file = props.files[props.index];
  const [shown, setShown] = useState<Shown>({ state: 'loading' });
  const [playing, setPlaying] = useState(false);
  // What the last "open in the desktop's viewer" did: a decrypted copy is said so.
  const [outside, setOutside] = useState<null | 'copy' | 'failed'>(null);
  const kind = file ? viewerKind(file.mimeType) : 'unsupported';
  const notebooks = useAppStore((s) => s.notebooks);
  const mountLetter = useAppStore((s) => (s.winfspMount as { driveLetter?: string } | null)?.driveLetter ?? null);

  useEffect(() => {
    if (!file) return;
    let gone = false;
    let objectUrl: string | null = null;
    setShown({ state: 'loading' });
    setPlaying(false);
    setOutside(null);
    const refused = previewRefusal(file);
    const load = async (): Promise<Shown> => {
      if (refused) return { state: 'refused', key: refused };
      if (file.directDecrypt || (file.encResourcePath && kind === 'text')) {
        const notebookId = file.encNotebookId ?? file.notebookId ?? null;
        if (file.directDecrypt) {
          const d = await call('decrypt_resource_v2', { resourcePath: file.encResourcePath!, notebookId });
          const bytes = fromBase64(d.bytes_base64);
          if (kind === 'text') return { state: 'text', text: new TextDecoder('utf-8').decode(bytes) };
          if (kind === 'pdf') return { state: 'pdf', bytes };
          objectUrl = URL.createObjectURL(new Blob([bytes], { type: file.mimeType || d.mime_type }));
          return { state: 'url', url: objectUrl };
        }
      }
      if (file.encResourcePath) {
        const path = file.encResourcePath;
        const url = vaultResourceUrl({
          res: path.split('/').pop()!,
          k: file.encNotebookId ?? file.notebookId ?? '',
          n: vaultNoteKey(path),
        });
        if (kind !== 'text' && kind !== 'pdf') return { state: 'url', url };
        const res = await fetch(url);
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const bytes = new Uint8Array(await res.arrayBuffer());
        return kind === 'pdf' ? { state: 'pdf', bytes } : { state: 'text', text: new TextDecoder('utf-8').decode(bytes) };
      }
      const plain = file.plainPath!;
      if (kind === 'text') return { state: 'text', text: new TextDecoder('utf-8').decode(await fs.readFile(plain)) };
      if (kind === 'pdf') return { state: 'pdf', bytes: await fs.readFile(plain) };
      return { state: 'url', url: localFileUrl(plain) };
    };
    load()
      .then((s) => !gone && setShown(s))
      .catch((err: unknown) => !gone && setShown({ state: 'failed', error: err instanceof Error ? err.message : String(err) }));
    return () => {
      gone = true;
      if (objectUrl) URL.revokeObjectURL(objectUrl);
    };
    // The file record is made anew on each render: the preview loads again only for another file.
  }, [file?.encResourcePath, file?.plainPath, file?.name]); // eslint-disable-line react-hooks/exhaustive-deps

  // External drops are off while a text file is shown.
  const isText = shown.state === 'text';
  useEffect(() => {
    if (!isText) return;
    mainDragDropGuard.acquire();
    return () => mainDragDropGuard.release();
  }, [isText]);

  useEffect(() => {
    if (!playing) return;
    const timer = setInterval(markActivity, MEDIA_ACTIVITY_MS);
    return () => clearInterval(timer);
  }, [playing]);

  const latest = useRef(props);
  latest.current = props;
  const closeButton = useRef<HTMLButtonElement>(null);
  // Escape is the dialog's; the arrows page through the files.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const p = latest.current;
      if (e.key === 'ArrowLeft' && p.index > 0) p.onIndex(p.index - 1);
      else if (e.key === 'ArrowRight' && p.index < p.files.length - 1) p.onIndex(p.index + 1);
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  if (!file) return null;
  const media = {
    onPlay: () => setPlaying(true),
    onPause: () => setPlaying(false),
    onEnded: () => setPlaying(false),
    onVolumeChange: (e: React.SyntheticEvent<HTMLMediaElement>) => localStorage.setItem(VOLUME_STORAGE_KEY, String(e.currentTarget.volume)),
    ref: (el: HTMLMediaElement | null) => {
      if (el) el.volume = storedVolume(localStorage);
    },
    controls: true,
  };
  const outsideRequest = outsideOpenRequest(file);
  const openOutside = () => {
    if (!outsideRequest) return;
    // An encrypted notebook's root is registered by its unlock; a plain one's here, so that
    // the back end can confine the path to it.
    const plainRoot = outsideRequest.mode === 'plain' ? notebooks.find((n) => n.id === outsideRequest.notebookId)?.path : undefined;
    const registered = plainRoot
      ? call('register_notebook_root', { notebookId: outsideRequest.notebookId, rootPath: plainRoot })
      : Promise.resolve(null);
    registered
      .then(() => call('open_resource_in_default_app', outsideRequest))
      .then(
        () => setOutside(outsideRequest.mode === 'encrypted' ? 'copy' : null),
        () => setOutside('failed'),
      );
  };
  const save = async () => {
    if (file.encResourcePath)
      await exportEncryptedResource(file.encResourcePath, file.name, file.encNotebookId ?? file.notebookId ?? '').catch(() => false);
  };
  return (
    <Modal
      framed={false}
      panelClass="qm-viewer"
      label={file.name}
      testId="file-viewer"
      data={{ 'data-kind': kind, 'data-state': shown.state }}
      onClose={() => latest.current.onClose()}
      initialFocus={closeButton}
    >
      <div className="qm-viewer-bar">
        <button
          type="button"
          aria-label={t('common.back')}
          title={t('common.back')}
          disabled={props.index === 0}
          onClick={() => props.onIndex(props.index - 1)}
        >
          <ChevronLeft size={18} />
        </button>
        <span className="qm-viewer-name">
          {file.name}
          {file.virtualDrivePath && (
            <span className="qm-viewer-drive-path" data-testid="file-viewer-drive-path" title={t('resource.virtual_drive')}>
              {file.virtualDrivePath}
            </span>
          )}
        </span>
        <button
          type="button"
          aria-label={t('common.next')}
          title={t('common.next')}
          disabled={props.index >= props.files.length - 1}
          onClick={() => props.onIndex(props.index + 1)}
        >
          <ChevronRight size={18} />
        </button>
        {file.virtualDrivePath && mountLetter && (
          <button
            type="button"
            aria-label={t('resource.open_in_explorer')}
            title={t('resource.open_in_explorer')}
            onClick={() => void call('open_drive_in_explorer', { driveLetter: mountLetter }).catch(() => undefined)}
          >
            <HardDrive size={18} />
          </button>
        )}
        {outsideRequest && (
          <button
            type="button"
            data-testid="file-viewer-open-outside"
            aria-label={t('fileviewer.open_in_default_app')}
            title={
              outsideRequest.mode === 'encrypted'
                ? `${t('fileviewer.open_in_default_app')}: ${t('fileviewer.open_in_default_app_decrypted')}`
                : t('fileviewer.open_in_default_app')
            }
            onClick={openOutside}
          >
            <ExternalLink size={18} />
          </button>
        )}
        {file.encResourcePath && (
          <button type="button" aria-label={t('fileviewer.save_file')} title={t('fileviewer.save_file')} onClick={() => void save()}>
            <Download size={18} />
          </button>
        )}
        <button
          type="button"
          ref={closeButton}
          data-testid="file-viewer-close"
          aria-label={t('common.close')}
          title={t('common.close')}
          onClick={props.onClose}
        >
          <X size={18} />
        </button>
      </div>
      {outside && (
        <p className="qm-viewer-outside" role="status" data-testid="file-viewer-outside-note">
          {t(outside === 'copy' ? 'fileviewer.open_in_default_app_decrypted' : 'fileviewer.open_in_default_app_failed')}
        </p>
      )}
      <div className="qm-viewer-body">
        {shown.state === 'refused' && <p className="qm-viewer-message">{t(shown.key)}</p>}
        {shown.state === 'failed' && <p className="qm-viewer-message">{t('fileviewer.load_failed', { error: shown.error })}</p>}
        {shown.state === 'text' && <pre className="qm-viewer-text">{shown.text}</pre>}
        {shown.state === 'url' && kind === 'image' && (
          <img src={shown.url} alt={file.name} onError={() => setShown({ state: 'failed', error: file.name })} />
        )}
        {shown.state === 'pdf' && (
          <PdfView bytes={shown.bytes} name={file.name} onFailed={(error) => setShown({ state: 'failed', error })} />
        )}
        {shown.state === 'url' && kind === 'video' && <video src={shown.url} {...media} />}
        {shown.state === 'url' && kind === 'audio' && <audio src={shown.url} {...media} />}
      </div>
    </Modal>
  );
}
