// The editor's own questions: the address of a new link, and whether an image file of the same
// name among the note's resources is replaced. Both are dialogs of the window, not the web
// view's prompt and confirm boxes (which WebKitGTK titles with the page's address).

import { useState, type FormEvent } from 'react';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { Modal } from '../controls/Modal';
import { useQuestion } from '../controls/useQuestion';
import { useTranslation } from '../state/useTranslation';

export function LinkDialog(props: { initial: string; onDone(url: string | null): void }) {
  const t = useTranslation();
  const [url, setUrl] = useState(props.initial);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const typed = url.trim();
    if (typed !== '') props.onDone(typed);
  };
  return (
    <Modal labelledBy="qm-link-dialog-title" testId="link-dialog" onClose={() => props.onDone(null)}>
      <form onSubmit={submit}>
        <h2 id="qm-link-dialog-title">{t('editor.link_dialog_title')}</h2>
        <label className="qm-field">
          <span>{t('editor.link_dialog_url')}</span>
          <input
            data-testid="link-dialog-url"
            type="url"
            inputMode="url"
            spellCheck={false}
            placeholder={t('editor.ph.link_url')}
            value={url}
            onChange={(e) => setUrl(e.target.value)}
          />
        </label>
        <div className="qm-dialog-actions">
          <button type="button" data-testid="link-dialog-cancel" onClick={() => props.onDone(null)}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="qm-primary" data-testid="link-dialog-apply" disabled={url.trim() === ''}>
            {t('editor.link_dialog_apply')}
          </button>
        </div>
      </form>
    </Modal>
  );
}

/** The editor's questions as promises, and the dialog to draw for the one asked now. */
export function useEditorQuestions() {
  const t = useTranslation();
  const link = useQuestion<string, string | null>(null);
  const overwrite = useQuestion<true, boolean>(false);
  const dialog =
    link.shown !== null ? (
      <LinkDialog initial={link.shown} onDone={link.answer} />
    ) : overwrite.shown ? (
      <ConfirmDialog
        testId="resource-overwrite-confirm"
        confirmTestId="resource-overwrite-ok"
        confirmLabel={t('common.ok')}
        onConfirm={() => overwrite.answer(true)}
        onCancel={() => overwrite.answer(false)}
      >
        <p>{t('editor.resource_overwrite_confirm')}</p>
      </ConfirmDialog>
    ) : null;
  return { askLink: () => link.ask('https://'), askOverwrite: () => overwrite.ask(true), dialog };
}
