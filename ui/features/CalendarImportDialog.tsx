// The calendar import dialog: choose .ics files, say what label each calendar's events get,
// pick the diary to write into, run, and see what came of it. The reading, mapping and run
// live in the calendarImport* modules; this is the screen over them.

import { CalendarPlus } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { dialogs, fs } from '../client/shell';
import { translate } from '../i18n/translator';
import { useTranslation } from '../state/useTranslation';
import { getWindowStore, useAppStore } from '../state/store';
import { LABEL_COLORS } from '../organise/diaryModel';
import type { Folio } from '../storage/folioRows';
import { reloadNotebookFolios } from '../storage/folioMirrorWiring';
import { createFolio } from '../storage/folioStorage';
import { Modal } from '../controls/Modal';
import { fileExtensionOf, type Notebook } from '../vault/registry';
import { IcsWithoutCalendar, mergeCalendars, parseIcs, type IcsCalendar } from './calendarImportIcs';
import { fileNameOf } from './importedNote';
import { decodeText } from './textEncoding';
import {
  DEFAULT_OPTIONS,
  defaultMappings,
  defaultTargetId,
  everyCalendarSkipped,
  importPlan,
  mappingsForLabels,
  withChosenLabel,
  type CalendarMapping,
  type ImportOptions,
  type MappingAction,
} from './calendarImportMapping';
import { eventKeysInNotebook, runCalendarImport, type CalendarImportProgress, type CalendarImportResult } from './calendarImportRun';
import { ImportDone, ImportHead, ImportRunning, TargetNotebookField, importFooter as footer } from './ImportSteps';
import './calendarImport.css';

type Step = 'idle' | 'mapping' | 'options' | 'running' | 'done';

const COLOR_NAMES: Record<string, string> = {
  '#ef4444': 'sidebar.color_red',
  '#f97316': 'sidebar.color_orange',
  '#eab308': 'sidebar.color_yellow',
  '#22c55e': 'sidebar.color_green',
  '#06b6d4': 'sidebar.color_cyan',
  '#3b82f6': 'sidebar.color_blue',
  '#8b5cf6': 'sidebar.color_purple',
  '#ec4899': 'sidebar.color_pink',
};
const ACTIONS: readonly MappingAction[] = ['create', 'use', 'skip'];

/**
 * Reads the chosen files; calendars of the same name are one. A file of events with no
 * calendar around them is named in `unwrapped`; other files that can't be read are only logged.
 */
async function readCalendars(paths: readonly string[], defaultName: string): Promise<{ calendars: IcsCalendar[]; unwrapped: string[] }> {
  const lists: IcsCalendar[][] = [];
  const unwrapped: string[] = [];
  for (const path of paths) {
    try {
      // a file that is no UTF-8 (nor UTF-16 by its mark) is refused, never read garbled
      lists.push(parseIcs(decodeText(await fs.readFile(path), fileNameOf(path)), defaultName));
    } catch (err) {
      if (err instanceof IcsWithoutCalendar) unwrapped.push(fileNameOf(path));
      console.warn('[calendar-import] file not read:', path, err);
    }
  }
  return { calendars: mergeCalendars(lists), unwrapped };
}

/** The notebook as the import reaches it (an encrypted one by its key). */
const importNotebookOf = (target: Notebook) => ({
  id: target.id,
  path: target.path,
  isEncrypted: target.isLocked,
  fileExtension: fileExtensionOf(target),
});

export function CalendarImportDialog(props: { onClose(): void }) {
  const t = useTranslation();
  const notebooks = useAppStore((s) => s.notebooks as Notebook[]);
  const allFolios = useAppStore((s) => s.folios as Folio[]);
  const unlocked = useAppStore((s) => s.unlockedKeys);
  const [step, setStep] = useState<Step>('idle');
  const [calendars, setCalendars] = useState<IcsCalendar[]>([]);
  const [mappings, setMappings] = useState<CalendarMapping[]>([]);
  const [targetId, setTargetId] = useState<string | null>(() => defaultTargetId(notebooks));
  const [options, setOptions] = useState<ImportOptions>(DEFAULT_OPTIONS);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [readErrors, setReadErrors] = useState<string[]>([]);
  const [progress, setProgress] = useState<CalendarImportProgress>({ total: 0, done: 0, current: '' });
  const [result, setResult] = useState<CalendarImportResult | null>(null);
  // the events the target notebook already holds, which the run leaves out
  const [known, setKnown] = useState<{ targetId: string; keys: Set<string> } | null>(null);

  const target = notebooks.find((n) => n.id === targetId) ?? null;
  const labels = useMemo(() => allFolios.filter((f) => f.notebookId === targetId && !f.trashedAt), [allFolios, targetId]);
  const locked = target !== null && target.isLocked && unlocked[target.id] !== true;
  const knownKeys = known !== null && known.targetId === targetId ? known.keys : null;
  const wantsKnown = step === 'options' && target !== null && !locked && options.skipDuplicates;
  const counting = wantsKnown && knownKeys === null;
  const plan = importPlan(calendars, mappings, options, options.skipDuplicates && knownKeys ? knownKeys : undefined);

  useEffect(() => {
    if (!wantsKnown || !target || knownKeys !== null) return;
    let live = true;
    eventKeysInNotebook(importNotebookOf(target)).then(
      (keys) => live && setKnown({ targetId: target.id, keys }),
      (err: unknown) => {
        // the count then knows no event of the notebook; the run reads them again
        console.warn('[calendar-import] events of the notebook not read:', err);
        if (live) setKnown({ targetId: target.id, keys: new Set() });
      },
    );
    return () => {
      live = false;
    };
  }, [wantsKnown, target, knownKeys]);
  const eventCount = calendars.reduce((n, c) => n + c.events.length, 0);

  const choose = async () => {
    const picked = await dialogs
      .open({
        multiple: true,
        title: t('import_diary.select_btn'),
        filters: [{ name: t('import_diary.file_filter_name'), extensions: ['ics'] }],
      })
      .catch(() => null);
    const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    if (paths.length === 0) return;
    const { calendars: found, unwrapped } = await readCalendars(paths, t('import.default_calendar'));
    setReadErrors(unwrapped.map((name) => t('import_diary.err_no_calendar', { name })));
    if (found.every((c) => c.events.length === 0)) return;
    setCalendars(found);
    setMappings(defaultMappings(found, labels));
    setStep('mapping');
  };

  const changeMapping = (i: number, patch: Partial<CalendarMapping>) =>
    setMappings((list) => list.map((m, k) => (k === i ? { ...m, ...patch } : m)));

  const changeTarget = (id: string) => {
    setTargetId(id);
    setRefusal(null);
    // A label taken over from the notebook left behind is made anew in the chosen one.
    setMappings((list) =>
      mappingsForLabels(
        list,
        allFolios.filter((f) => f.notebookId === id && !f.trashedAt),
      ),
    );
  };

  const start = () => {
    if (!target || counting || plan.planned === 0) return;
    if (locked) {
      setRefusal(t('import.err_locked'));
      return;
    }
    const store = getWindowStore();
    const language = store.getState().appLanguage;
    const encrypted = target.isLocked;
    const nb = importNotebookOf(target);
    setStep('running');
    void runCalendarImport({
      notebook: nb,
      hasKey: !encrypted || store.getState().isNotebookUnlocked(target.id),
      calendars,
      mappings,
      options,
      createLabel: (name, color) =>
        createFolio(
          { id: target.id, path: target.path, encrypted, unlocked: store.getState().isNotebookUnlocked(target.id) },
          name,
          null,
          null,
          color,
        ),
      onProgress: setProgress,
      text: (key, params) => translate(language, key, params),
    }).then(async (done) => {
      setResult(done);
      setStep('done');
      await store
        .getState()
        .selectNotebook(target.id)
        .catch(() => undefined);
      await reloadNotebookFolios(store, target).catch(() => undefined);
      // The views showing the notebook read it again (the diary's calendar among them).
      store.getState().bumpExternalNotesDbChangeNonce();
    });
  };

  const cancel = (
    <button key="cancel" type="button" data-testid="calendar-import-cancel" onClick={props.onClose}>
      {t('common.cancel')}
    </button>
  );
  const back = (to: Step) => (
    <button key="back" type="button" data-testid="calendar-import-back" onClick={() => setStep(to)}>
      {t('common.back')}
    </button>
  );

  return (
    <Modal label={t('import_diary.title')} testId="calendar-import-dialog" className="qm-calendar-import" onClose={props.onClose}>
      <ImportHead
        icon={<CalendarPlus size={18} aria-hidden />}
        title={t('import_diary.title')}
        running={step === 'running'}
        onClose={props.onClose}
      />

      {step === 'idle' && (
        <>
          <p>{t('import_diary.desc')}</p>
          <h3>{t('import_diary.how_to_get')}</h3>
          <ol>
            <li>{t('import_diary.step1')}</li>
            <li>{t('import_diary.step2')}</li>
            <li>{t('import_diary.step3')}</li>
          </ol>
          {readErrors.map((text) => (
            <p key={text} role="alert" className="qm-calendar-refusal" data-testid="calendar-import-read-error">
              {text}
            </p>
          ))}
          {footer(
            cancel,
            <button key="select" type="button" className="qm-primary" data-testid="calendar-import-select" onClick={() => void choose()}>
              {t('import_diary.select_btn')}
            </button>,
          )}
        </>
      )}

      {step === 'mapping' && (
        <>
          <p data-testid="calendar-import-found">{t('import_diary.calendars_found', { n: calendars.length, m: eventCount })}</p>
          <p className="qm-hint">{t('import_diary.check_label_settings')}</p>
          <ul className="qm-calendar-rows">
            {mappings.map((m, i) => (
              <li key={m.calendarName} data-testid="calendar-import-row" data-calendar={m.calendarName}>
                <strong>{m.calendarName}</strong>
                <select
                  aria-label={m.calendarName}
                  data-testid="calendar-import-action"
                  value={m.action}
                  onChange={(e) => changeMapping(i, { action: e.target.value as MappingAction })}
                >
                  {ACTIONS.map((a) => (
                    <option key={a} value={a} disabled={a === 'use' && labels.length === 0}>
                      {t(`import_diary.action_${a}`)}
                    </option>
                  ))}
                </select>
                {m.action === 'create' && (
                  <>
                    <input
                      aria-label={t('import_diary.ph_label_name')}
                      placeholder={t('import_diary.ph_label_name')}
                      data-testid="calendar-import-label-name"
                      value={m.labelName}
                      onChange={(e) => changeMapping(i, { labelName: e.target.value })}
                    />
                    <div className="qm-folio-colors" role="radiogroup" aria-label={t('import_diary.color_label')}>
                      {LABEL_COLORS.map((c) => (
                        <button
                          key={c}
                          type="button"
                          role="radio"
                          aria-checked={m.labelColor === c}
                          data-testid="calendar-import-color"
                          data-color={c}
                          aria-label={t(COLOR_NAMES[c]!)}
                          title={t(COLOR_NAMES[c]!)}
                          style={{ background: c }}
                          onClick={() => changeMapping(i, { labelColor: c })}
                        />
                      ))}
                    </div>
                  </>
                )}
                {m.action === 'use' && (
                  <select
                    aria-label={t('import_diary.ph_select_label')}
                    data-testid="calendar-import-label"
                    value={m.existingLabelId ?? ''}
                    onChange={(e) =>
                      setMappings((list) =>
                        list.map((x, k) => (k === i ? withChosenLabel(x, labels.find((l) => l.id === e.target.value) ?? null) : x)),
                      )
                    }
                  >
                    <option value="">{t('import_diary.ph_select_label')}</option>
                    {labels.map((l) => (
                      <option key={l.id} value={l.id}>
                        {l.name}
                      </option>
                    ))}
                  </select>
                )}
              </li>
            ))}
          </ul>
          {footer(
            back('idle'),
            cancel,
            <button
              key="next"
              type="button"
              className="qm-primary"
              data-testid="calendar-import-next"
              disabled={everyCalendarSkipped(mappings)}
              onClick={() => setStep('options')}
            >
              {t('common.next')}
            </button>,
          )}
        </>
      )}

      {step === 'options' && (
        <>
          <TargetNotebookField prefix="calendar-import" notebooks={notebooks} targetId={targetId} locked={locked} onChange={changeTarget} />
          <h3>{t('import_diary.options_title')}</h3>
          <label className="qm-calendar-option">
            <input
              type="checkbox"
              data-testid="calendar-import-skip-empty"
              checked={options.skipEmptyDescription}
              onChange={(e) => setOptions({ ...options, skipEmptyDescription: e.target.checked })}
            />
            {t('import_diary.skip_empty')}
          </label>
          <label className="qm-calendar-option">
            <input
              type="checkbox"
              data-testid="calendar-import-skip-duplicates"
              checked={options.skipDuplicates}
              onChange={(e) => setOptions({ ...options, skipDuplicates: e.target.checked })}
            />
            {t('import_diary.skip_duplicates')}
          </label>
          <h3>{t('import_diary.summary_title')}</h3>
          <ul className="qm-calendar-summary" data-testid="calendar-import-summary">
            {counting ? (
              <li data-testid="calendar-import-counting">{t('import.scanning_existing')}</li>
            ) : (
              <>
                <li data-testid="calendar-import-planned">{t('import_diary.summary_planned', { count: plan.planned })}</li>
                <li>{t('import_diary.summary_new_labels', { count: plan.newLabels })}</li>
                <li data-testid="calendar-import-planned-skips">{t('import_diary.summary_skipped', { count: plan.skipped })}</li>
              </>
            )}
          </ul>
          {refusal && (
            <p role="alert" className="qm-calendar-refusal" data-testid="calendar-import-refusal">
              {refusal}
            </p>
          )}
          {footer(
            back('mapping'),
            cancel,
            <button
              key="start"
              type="button"
              className="qm-primary"
              data-testid="calendar-import-start"
              disabled={!target || counting || plan.planned === 0}
              onClick={start}
            >
              {t('import.btn_start')}
            </button>,
          )}
        </>
      )}

      {step === 'running' && <ImportRunning prefix="calendar-import" progress={progress} />}

      {step === 'done' && result && (
        <ImportDone
          prefix="calendar-import"
          result={result}
          imported={t('import_diary.result_imported', { count: result.importedCount })}
          onClose={props.onClose}
          more=<li data-testid="calendar-import-labels">{t('import_diary.result_labels', { count: result.labelsCreated })}</li>
        />
      )}
    </Modal>
  );
}
