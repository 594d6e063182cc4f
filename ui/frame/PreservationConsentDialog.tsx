// The main window's consent dialog of a notebook conversion: the issues by group, each with
// its explanation, the folder it concerns and the files left behind, every place with a
// button that shows it in the file manager. Cancel has the focus; Continue is the only yes.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { File as FileIcon, FolderOpen, Lock, TriangleAlert } from 'lucide-react';
import { registerNotebookRoot, revealInNotebook } from '../client/commands';
import { formatFileSize, joinPath } from '../client/helpers';
import { fs } from '../client/shell';
import { useTranslation } from '../state/useTranslation';
import type { Translate } from '../i18n/translator';
import {
  attachConsentHost,
  baseName,
  consentGroups,
  consentSwallowsKey,
  consentView,
  fileRows,
  isEncryptedFile,
  noteTitleOf,
  revealPath,
  shortenMiddle,
  type ConsentGroup,
  type ConsentNotebook,
  type ShownConsent,
} from '../vault/preservationConsent';
import { useAppStore } from '../state/store';
import { Modal } from '../controls/Modal';
import './preservationConsent.css';

type Reveal = (relPath: string) => void;

/** Shows a place of the notebook; its root is registered first, so that the back end can resolve it. */
function revealer(notebook: ConsentNotebook): Reveal {
  let registered: Promise<unknown> | null = null;
  return (relPath) => {
    registered ??= registerNotebookRoot({ notebookId: notebook.id, rootPath: notebook.path }).catch(() => undefined);
    void registered
      .then(() => revealInNotebook({ notebookId: notebook.id, relPath }))
      .catch((err: unknown) => console.warn('[preservationConsent] reveal failed:', err));
  };
}

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Tab and Shift+Tab go round the dialog's own controls. */
function keepTabInside(e: KeyboardEvent, box: HTMLElement) {
  const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  e.preventDefault();
  items[next]!.focus();
}

function GroupFiles(props: { group: ConsentGroup; notebook: ConsentNotebook; reveal: Reveal; t: Translate }) {
  const { group, notebook, reveal, t } = props;
  const rows = useMemo(() => fileRows(group.files, (f) => isEncryptedFile(notebook, f)), [group, notebook]);
  const [sizes, setSizes] = useState<Record<string, number>>({});
  useEffect(() => {
    let live = true;
    const wanted = [...rows.listed, ...rows.encrypted];
    void Promise.all(
      wanted.map((f) =>
        fs.stat(joinPath(notebook.path, f)).then(
          (st) => [f, st.size] as const,
          () => null,
        ),
      ),
    ).then((got) => {
      if (live) setSizes(Object.fromEntries(got.filter((g) => g !== null)));
    });
    return () => void (live = false);
  }, [rows, notebook.path]);
  if (group.files.length === 0) return null;
  const encryptedSize = rows.encrypted.reduce((sum, f) => sum + (sizes[f] ?? 0), 0);
  return (
    <>
      {rows.listed.length > 0 && (
        <ul className="qm-consent-files">
          {rows.listed.map((f) => {
            const name = baseName(f);
            return (
              <li key={f} data-testid="consent-file" title={f}>
                <FileIcon size={14} aria-hidden />
                <span className="qm-consent-file-name">{name}</span>
                <span className="qm-consent-file-size">{sizes[f] === undefined ? '' : formatFileSize(sizes[f])}</span>
                <button
                  type="button"
                  className="qm-icon-button"
                  data-testid="consent-file-reveal"
                  aria-label={t('app.preserve_show_in_folder_aria', { name })}
                  title={t('app.preserve_show_in_folder')}
                  onClick={() => reveal(f)}
                >
                  <FolderOpen size={14} aria-hidden />
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {rows.more > 0 && <p className="qm-consent-note">{t('app.preserve_files_more', { count: rows.more })}</p>}
      {rows.encrypted.length > 0 && (
        <p className="qm-consent-note" data-testid="consent-files-encrypted">
          <Lock size={12} aria-hidden />{' '}
          {t('app.preserve_files_encrypted', { count: rows.encrypted.length, size: formatFileSize(encryptedSize) })}
        </p>
      )}
    </>
  );
}

function Group(props: { group: ConsentGroup; notebook: ConsentNotebook; reveal: Reveal; t: Translate }) {
  const { group, reveal, t } = props;
  const folderText = group.folder === null ? null : group.folder === '' ? '/' : group.folder;
  return (
    <li className="qm-consent-group" data-testid="consent-group" data-kind={group.kind}>
      {group.messages.map((m, i) => (
        <p key={i} className="qm-consent-message">
          {m}
        </p>
      ))}
      {group.location !== null && (
        <p className="qm-consent-note" data-testid="consent-location">
          {t('app.preserve_location_label')}: {group.location}
        </p>
      )}
      {group.names.length > 0 && (
        <ul className="qm-consent-names">
          {group.names.map((n) => (
            <li key={n}>{n}</li>
          ))}
        </ul>
      )}
      {folderText !== null && (
        <div className="qm-consent-folder">
          <span className="qm-consent-folder-path" data-testid="consent-folder" title={folderText}>
            {shortenMiddle(folderText)}
          </span>
          <button type="button" data-testid="consent-folder-reveal" onClick={() => reveal(revealPath(group.folder!))}>
            <FolderOpen size={14} aria-hidden /> {t('app.preserve_open_folder')}
          </button>
        </div>
      )}
      <GroupFiles {...props} />
    </li>
  );
}

function ConsentDialog(props: { shown: ShownConsent }) {
  const t = useTranslation();
  const concealed = useAppStore((s) => s.contentConcealed);
  const notes = useAppStore((s) => s.notes);
  const { request, answer } = props.shown;
  const { groups, more } = useMemo(
    () => consentGroups(request.issues, request.direction, t, noteTitleOf(request, notes)),
    [request, t, notes],
  );
  const reveal = useMemo(() => revealer(request.notebook), [request.notebook]);
  const box = useRef<HTMLDivElement>(null);
  const abort = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!concealed) abort.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (consentSwallowsKey(e)) {
        e.preventDefault();
        e.stopPropagation();
      } else if (!concealed && e.key === 'Tab' && box.current) keepTabInside(e, box.current);
    };
    const onFocus = (e: FocusEvent) => {
      if (!concealed && box.current && !box.current.contains(e.target as Node)) abort.current?.focus();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocus, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocus, true);
    };
  }, [concealed]);

  if (concealed) {
    return (
      <div className="qm-modal-backdrop qm-consent-backdrop" data-testid="consent-concealed">
        <div className="qm-modal qm-consent-concealed">
          <p>{t('app.preserve_gate_concealed')}</p>
        </div>
      </div>
    );
  }
  const title = t('app.preserve_gate_title');
  return (
    // Escape and a press outside abort. Keys pressed here stay with the dialog, not the
    // window's shortcuts behind it.
    <Modal
      panelClass="qm-consent"
      backdropClass="qm-consent-backdrop"
      label={title}
      testId="consent-dialog"
      boxRef={box}
      onClose={() => answer(false)}
      initialFocus={abort}
      onKeyDown={(e) => e.stopPropagation()}
    >
      <header className="qm-modal-head qm-consent-head">
        <TriangleAlert size={16} aria-hidden />
        <h2>{title}</h2>
      </header>
      <div className="qm-consent-body">
        <p className="qm-consent-lead">{t('app.preserve_gate_lead')}</p>
        <ul className="qm-consent-groups">
          {groups.map((g) => (
            <Group key={g.key} group={g} notebook={request.notebook} reveal={reveal} t={t} />
          ))}
        </ul>
        {more > 0 && <p className="qm-consent-note">{t('app.preserve_gate_more', { count: more })}</p>}
      </div>
      <footer className="qm-consent-foot">
        <p>{t('app.preserve_gate_footer')}</p>
        <div className="qm-modal-actions">
          <button type="button" ref={abort} data-testid="consent-abort" onClick={() => answer(false)}>
            {t('app.resource_gate_abort')}
          </button>
          <button type="button" className="qm-primary" data-testid="consent-continue" onClick={() => answer(true)}>
            {t('app.resource_gate_continue')}
          </button>
        </div>
      </footer>
    </Modal>
  );
}

/** Mounted once in the main window; draws the open consent request, if any. */
export function PreservationConsentDialog() {
  const shown = useStore(consentView, (v) => v.shown);
  useEffect(() => attachConsentHost(), []);
  return shown ? <ConsentDialog key={shown.id} shown={shown} /> : null;
}
