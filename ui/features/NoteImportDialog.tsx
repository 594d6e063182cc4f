// The note import dialog: choose files (looked over in a preview) or an export folder, set the
// target notebook and the options, run, and see the counts and errors. Reading and writing live
// in the noteImport* modules; this is the screen over them.

import { FileDown, FileText, FolderOpen } from 'lucide-react';
import { useState } from 'react';
import { grantFsScope } from '../client/commands';
import { localDate } from '../client/dates';
import { dialogs } from '../client/shell';
import { translate } from '../i18n/translator';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore } from '../state/store';
import type { Folio } from '../storage/folioRows';
import { reloadNotebookFolios } from '../storage/folioMirrorWiring';
import { createFolio } from '../storage/folioStorage';
import { Modal } from '../controls/Modal';
import { fileExtensionOf, type Notebook } from '../vault/registry';
import { fileNameOf, type ImportFormat } from './importedNote';
import { NotUtf8Error, OTHER_ENCODINGS } from './textEncoding';
import {
  DEFAULT_IMPORT_OPTIONS,
  NOTE_FILE_EXTENSIONS,
  NoteFileParseError,
  importNotes,
  readNoteFiles,
  type ImportOptions,
  type ImportProgress,
  type ImportResult,
  type ImportTexts,
  type NoteToImport,
  type RunContext,
} from './noteImport';
import {
  detectLayout,
  importExportFolder,
  listFolderNotes,
  listPlainFolderNotes,
  type DetectedLayout,
  type FolderLayout,
} from './noteImportFolder';
import { ImportDone, ImportHead, ImportRunning, TargetNotebookField, importFooter as footer } from './ImportSteps';
import './noteImport.css';

type Step = 'select' | 'preview' | 'options' | 'running' | 'done';

const BADGE: Record<ImportFormat, string | null> = { md: 'Markdown', enex: 'Evernote', html: 'HTML', txt: null };

interface ChosenFolder {
  path: string;
  detected: DetectedLayout;
  layout: FolderLayout;
  count: number;
}

export function NoteImportDialog(props: { onClose(): void }) {
  const t = useTranslation();
  const notebooks = useAppStore((s) => s.notebooks as Notebook[]);
  const selected = useAppStore((s) => s.selectedNotebookId);
  const language = useAppStore((s) => s.appLanguage);
  const unlocked = useAppStore((s) => s.unlockedKeys);
  const [step, setStep] = useState<Step>('select');
  const [notes, setNotes] = useState<NoteToImport[]>([]);
  const [excluded, setExcluded] = useState<Set<number>>(new Set());
  const [folder, setFolder] = useState<ChosenFolder | null>(null);
  const [parseError, setParseError] = useState<string | null>(null);
  // chosen files one of which is not UTF-8: read again in the encoding picked here
  const [undecoded, setUndecoded] = useState<{ paths: string[]; fileName: string; encoding: string; within?: string } | null>(null);
  const [targetId, setTargetId] = useState<string | null>(() => selected ?? notebooks[0]?.id ?? null);
  const [options, setOptions] = useState<ImportOptions>(DEFAULT_IMPORT_OPTIONS);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [progress, setProgress] = useState<ImportProgress>({ total: 0, done: 0, current: '' });
  const [result, setResult] = useState<ImportResult | null>(null);

  const target = notebooks.find((n) => n.id === targetId) ?? null;
  const locked = target !== null && target.isLocked && unlocked[target.id] !== true;
  const chosen = notes.filter((_, i) => !excluded.has(i));
  const planned = folder ? folder.count : chosen.length;

  const chooseFiles = async () => {
    const picked = await dialogs
      .open({
        multiple: true,
        title: t('import_notes.btn_select_files'),
        filters: [{ name: t('import_notes.file_filter_name'), extensions: NOTE_FILE_EXTENSIONS }],
      })
      .catch(() => null);
    const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    if (paths.length === 0) return;
    setParseError(null);
    // A note file's images lie beside it: its folder becomes readable, as a chosen folder does.
    for (const folder of new Set(paths.map((p) => p.slice(0, p.length - fileNameOf(p).length - 1) || '/')))
      await grantFsScope({ path: folder }).catch(() => undefined);
    await readChosen(paths);
  };

  const readChosen = async (paths: string[], encoding?: string, within?: string) => {
    setUndecoded(null);
    setParseError(null);
    try {
      const read = await readNoteFiles(paths, Date.now(), encoding, within);
      if (read.length === 0) {
        setParseError(t('import_notes.err_no_notes'));
        return;
      }
      setNotes(read);
      setExcluded(new Set());
      setFolder(null);
      setStep('preview');
    } catch (err) {
      if (err instanceof NoteFileParseError && err.reason instanceof NotUtf8Error) {
        setParseError(t('import_notes.err_not_utf8', { name: err.fileName }));
        setUndecoded({ paths, fileName: err.fileName, encoding: encoding ?? OTHER_ENCODINGS[0], within });
        return;
      }
      setParseError(err instanceof Error ? err.message : String(err));
    }
  };

  const countIn = async (path: string, layout: FolderLayout) => (await listFolderNotes(path, layout)).length;

  const chooseFolder = async () => {
    const picked = await dialogs.open({ directory: true, title: t('import.folder_select_title') }).catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setParseError(null);
    await grantFsScope({ path }).catch(() => undefined);
    const detected = await detectLayout(path).catch((): DetectedLayout => 'unknown');
    if (detected === 'unknown') {
      // a folder of no export layout: its Markdown files at any depth, read as chosen files are
      const files = await listPlainFolderNotes(path);
      if (files.length > 0) return readChosen(files, undefined, path);
    }
    const layout: FolderLayout = detected === 'onenote' ? 'onenote' : 'upnote';
    const count = await countIn(path, layout);
    if (count === 0) {
      setParseError(t('import_notes.err_no_notes_upnote'));
      return;
    }
    setFolder({ path, detected, layout, count });
    setNotes([]);
    setStep('options');
  };

  const switchLayout = async (layout: FolderLayout) => {
    if (!folder) return;
    setFolder({ ...folder, layout, count: await countIn(folder.path, layout) });
  };

  const toggle = (i: number) =>
    setExcluded((s) => {
      const next = new Set(s);
      if (next.has(i)) next.delete(i);
      else next.add(i);
      return next;
    });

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
            <button key="folder" type="button" data-testid="note-import-select-folder" onClick={() => void chooseFolder()}>
              <FolderOpen size={14} aria-hidden />
              {t('import_notes.select_folder_btn')}
            </button>,
            <button
              key="files"
              type="button"
              className="qm-primary"
              data-testid="note-import-select-files"
              onClick={() => void chooseFiles()}
            >
              <FileText size={14} aria-hidden />
              {t('import_notes.select_files_btn')}
            </button>,
          )}
        </>
      )}

      {step === 'preview' && (
        <>
          <div className="qm-note-import-bar">
            <span data-testid="note-import-found">{t('import_notes.notes_found', { count: notes.length })}</span>
            <span>{t('import_notes.selected_count', { count: chosen.length })}</span>
            <button type="button" data-testid="note-import-select-all" onClick={() => setExcluded(new Set())}>
              {t('import_notes.select_all')}
            </button>
            <button type="button" data-testid="note-import-deselect-all" onClick={() => setExcluded(new Set(notes.map((_, i) => i)))}>
              {t('import_notes.deselect_all')}
            </button>
          </div>
          <ul className="qm-note-import-list" data-testid="note-import-preview">
            {notes.map((n, i) => (
              <li key={i} data-testid="note-import-row">
                <label className="qm-note-import-check">
                  <input
                    type="checkbox"
                    checked={!excluded.has(i)}
                    aria-label={n.title || t('import_notes.no_title')}
                    onChange={() => toggle(i)}
                  />
                  <strong>{n.title || t('import_notes.no_title')}</strong>
                  <span className="qm-note-import-badge">{BADGE[n.sourceFormat] ?? t('import_notes.format_txt')}</span>
                </label>
                <span className="qm-hint">
                  {localDate(n.createdAt)}
                  {n.attachments.length > 0 && ` · ${t('import_notes.attachments_count', { count: n.attachments.length })}`}
                  {n.tags.length > 0 &&
                    ` · ${n.tags
                      .slice(0, 3)
                      .map((tag) => `#${tag}`)
                      .join(' ')}${n.tags.length > 3 ? ' ...' : ''}`}
                </span>
              </li>
            ))}
          </ul>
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
                  onChange={(e) => void switchLayout(e.target.value as FolderLayout)}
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
