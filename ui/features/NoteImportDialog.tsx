// The note import dialog: choose files (looked over in a preview) or an export folder, set the
// target notebook and the options, run, and see the counts and errors. Reading and writing live
// in the noteImport* modules; this is the screen over them.

import { FileDown, FileText, FolderOpen } from 'lucide-react';
import { useState } from 'react';
import { translate } from '../i18n/translator';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore } from '../state/store';
import type { Folio } from '../storage/folioRows';
import { reloadNotebookFolios } from '../storage/folioMirrorWiring';
import { createFolio } from '../storage/folioStorage';
import { Modal } from '../controls/Modal';
import { fileExtensionOf, type Notebook } from '../vault/registry';
import { OTHER_ENCODINGS } from './textEncoding';
import {
  DEFAULT_IMPORT_OPTIONS,
  importNotes,
  type ImportOptions,
  type ImportProgress,
  type ImportResult,
  type ImportTexts,
  type RunContext,
} from './noteImport';
import { importExportFolder, type FolderLayout } from './noteImportFolder';
import { useNoteImportSources } from './useNoteImportSources';
import { NoteImportPreview } from './NoteImportPreview';
import { ImportDone, ImportHead, ImportRunning, TargetNotebookField, importFooter as footer } from './ImportSteps';
import './noteImport.css';

type Step = 'select' | 'preview' | 'options' | 'running' | 'done';

export function NoteImportDialog(props: { onClose(): void }) {
  const t = useTranslation();
  const notebooks = useAppStore((s) => s.notebooks as Notebook[]);
  const selected = useAppStore((s) => s.selectedNotebookId);
  const language = useAppStore((s) => s.appLanguage);
  const unlocked = useAppStore((s) => s.unlockedKeys);
  const [step, setStep] = useState<Step>('select');
  const sources = useNoteImportSources(setStep);
  const { notes, chosen, folder, parseError, undecoded, setUndecoded, readChosen } = sources;
  const [targetId, setTargetId] = useState<string | null>(() => selected ?? notebooks[0]?.id ?? null);
  const [options, setOptions] = useState<ImportOptions>(DEFAULT_IMPORT_OPTIONS);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [progress, setProgress] = useState<ImportProgress>({ total: 0, done: 0, current: '' });
  const [result, setResult] = useState<ImportResult | null>(null);

  const target = notebooks.find((n) => n.id === targetId) ?? null;
  const locked = target !== null && target.isLocked && unlocked[target.id] !== true;
  const planned = folder ? folder.count : chosen.length;

  const start = () => {
    if (!target || planned === 0) return;
    if (locked) {
      setRefusal(t('import.err_locked'));
      return;
    }
    const store = getWindowStore();
    const encrypted = target.isLocked;
    const texts: ImportTexts = (key, params) => translate(language, key, params);
    const ctx: RunContext = {
      notebook: { id: target.id, path: target.path, isEncrypted: encrypted, fileExtension: fileExtensionOf(target) },
      hasKey: !encrypted || store.getState().isNotebookUnlocked(target.id),
      texts,
      onProgress: setProgress,
    };
    const folioNotebook = { id: target.id, path: target.path, encrypted, unlocked: store.getState().isNotebookUnlocked(target.id) };
    setStep('running');
    const run = folder
      ? importExportFolder(folder.path, folder.layout, options, ctx, {
          folios: async () => (store.getState().folios as Folio[]).filter((f) => f.notebookId === target.id && !f.trashedAt),
          createFolio: (name, parentId, color) => createFolio(folioNotebook, name, null, parentId, color),
        })
      : importNotes(chosen, options, ctx);
    void run.then(async (done) => {
      setResult(done);
      setStep('done');
      // The notebook shown already is read again in place: the note open in it stays open.
      const s = store.getState();
      await (s.selectedNotebookId === target.id ? s.refreshNotesBackground(target.id) : s.selectNotebook(target.id)).catch(() => undefined);
      await reloadNotebookFolios(store, target).catch(() => undefined);
    });
  };

  const cancel = (
    <button key="cancel" type="button" data-testid="note-import-cancel" onClick={props.onClose}>
      {t('common.cancel')}
    </button>
  );
  const back = (to: Step) => (
    <button key="back" type="button" data-testid="note-import-back" onClick={() => setStep(to)}>
      {t('common.back')}
    </button>
  );
  const check = (key: keyof ImportOptions, label: string) => (
    <label className="qm-note-import-check">
      <input
        type="checkbox"
        data-testid={`note-import-${key}`}
        checked={options[key] === true}
        onChange={(e) => setOptions({ ...options, [key]: e.target.checked })}
      />
      {label}
    </label>
  );

  return (
    <Modal
      label={t('import_notes.title')}
      testId="note-import-dialog"
      className="qm-note-import"
      onClose={step === 'running' ? () => undefined : props.onClose}
    >
      <ImportHead
        icon={<FileDown size={18} aria-hidden />}
        title={t('import_notes.title')}
        running={step === 'running'}
        onClose={props.onClose}
      />

      {step === 'select' && (
        <>
          <p>{t('import_notes.desc')}</p>
          <h3>{t('import_notes.formats_title')}</h3>
          <ul className="qm-note-import-formats">
            <li>Markdown (.md)</li>
            <li>Evernote (.enex) · {t('import_notes.format_enex_desc')}</li>
            <li>HTML (.html)</li>
            <li>
              {t('import_notes.format_txt')} (.txt) · {t('import_notes.format_txt_desc')}
            </li>
          </ul>
          <p className="qm-hint">{t('import_notes.folder_hint')}</p>
          {parseError && (
            <div role="alert" className="qm-note-import-error" data-testid="note-import-parse-error">
              <strong>{t('import_notes.parse_error_title')}</strong>
              <p>{parseError}</p>
              {undecoded && (
                <p>
                  <label>
                    {t('import_notes.encoding_label')}{' '}
                    <select
                      data-testid="note-import-encoding"
                      value={undecoded.encoding}
                      onChange={(e) => setUndecoded({ ...undecoded, encoding: e.target.value })}
                    >
                      {OTHER_ENCODINGS.map((name) => (
                        <option key={name} value={name}>
                          {name}
                        </option>
                      ))}
                    </select>
                  </label>{' '}
                  <button
                    type="button"
                    data-testid="note-import-read-encoding"
                    onClick={() => void readChosen(undecoded.paths, undecoded.encoding, undecoded.within)}
                  >
                    {t('import_notes.read_in_encoding')}
                  </button>
                </p>
              )}
            </div>
          )}
          {footer(
            cancel,
            <button key="folder" type="button" data-testid="note-import-select-folder" onClick={() => void sources.chooseFolder()}>
              <FolderOpen size={14} aria-hidden />
              {t('import_notes.select_folder_btn')}
            </button>,
            <button
              key="files"
              type="button"
              className="qm-primary"
              data-testid="note-import-select-files"
              onClick={() => void sources.chooseFiles()}
            >
              <FileText size={14} aria-hidden />
              {t('import_notes.select_files_btn')}
            </button>,
          )}
        </>
      )}

      {step === 'preview' && (
        <>
          <NoteImportPreview notes={notes} excluded={sources.excluded} onExcluded={sources.setExcluded} />
          {footer(
            back('select'),
            cancel,
            <button
              key="next"
              type="button"
              className="qm-primary"
              data-testid="note-import-next"
              disabled={chosen.length === 0}
              onClick={() => setStep('options')}
            >
              {t('common.next')}
            </button>,
          )}
        </>
      )}

      {step === 'options' && (
        <>
          {folder && (
            <div className="qm-note-import-folder" data-testid="note-import-folder">
              <p className="qm-hint">{t(`import_notes.detected_${folder.detected}`)}</p>
              <label className="qm-field">
                <span>{t('import_notes.format_switch_label')}</span>
                <select
                  data-testid="note-import-layout"
                  value={folder.layout}
                  onChange={(e) => void sources.switchLayout(e.target.value as FolderLayout)}
                >
                  <option value="upnote">{t('import_notes.format_upnote')}</option>
                  <option value="onenote">{t('import_notes.format_onenote')}</option>
                </select>
              </label>
              <p data-testid="note-import-folder-count">{t('import_notes.upnote_folder_count', { count: folder.count })}</p>
            </div>
          )}
          <TargetNotebookField
            prefix="note-import"
            notebooks={notebooks}
            targetId={targetId}
            locked={locked}
            onChange={(id) => {
              setTargetId(id);
              setRefusal(null);
            }}
          />
          <label className="qm-field">
            <span>{t('import_notes.theme_title')}</span>
            <select
              data-testid="note-import-theme"
              value={options.theme}
              onChange={(e) => setOptions({ ...options, theme: e.target.value })}
            >
              <option value="default">{t('import_notes.theme_default')}</option>
              <option value="diary">{t('import_notes.theme_diary')}</option>
            </select>
          </label>
          <h3>{t('import_notes.options_title')}</h3>
          {check('skipDuplicates', t('import_notes.skip_duplicates'))}
          {check('importTags', t('import_notes.import_tags'))}
          {check('importAttachments', t('import_notes.import_attachments'))}
          {folder && check('stripDuplicateTitle', t('import_notes.strip_title'))}
          {folder &&
            check('createFolios', t(folder.layout === 'onenote' ? 'import_notes.create_folios_onenote' : 'import_notes.create_folios'))}
          <h3>{t('import_notes.summary_title')}</h3>
          <ul className="qm-note-import-summary" data-testid="note-import-summary">
            <li>{t('import_notes.summary_planned', { count: planned })}</li>
            {folder && options.createFolios && <li>{t('import_notes.folio_enabled')}</li>}
          </ul>
          {refusal && (
            <p role="alert" className="qm-note-import-error" data-testid="note-import-refusal">
              {refusal}
            </p>
          )}
          {footer(
            back(folder ? 'select' : 'preview'),
            cancel,
            <button
              key="start"
              type="button"
              className="qm-primary"
              data-testid="note-import-start"
              disabled={!target || planned === 0}
              onClick={start}
            >
              {t('import.btn_start')}
            </button>,
          )}
        </>
      )}

      {step === 'running' && <ImportRunning prefix="note-import" progress={progress} />}

      {step === 'done' && result && (
        <ImportDone
          prefix="note-import"
          result={result}
          imported={t('import_notes.result_imported', { count: result.importedCount })}
          onClose={props.onClose}
          more=<li data-testid="note-import-attachments">{t('import_notes.result_attachments', { count: result.attachmentsImported })}</li>
        />
      )}
    </Modal>
  );
}
