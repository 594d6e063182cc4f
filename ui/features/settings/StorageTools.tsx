// The storage tools of one notebook, chosen from the vault's notebooks: the scan and what its
// results offer. Only one tool runs at a time; choosing another notebook clears every result.

import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { FileSearch, FolderInput, ImageUp, RotateCcw, SpellCheck, Trash2 } from 'lucide-react';
import { dialogs, type MessageKind } from '../../client/shell';
import { errorText } from '../../client/errors';
import { getWindowStore, useAppStore } from '../../state/store';
import { framePorts } from '../../window/framePorts';
import { useTranslation } from '../../state/useTranslation';
import type { Translate } from '../../i18n/translator';
import { isEncryptedNotebook } from '../../storage/paging';
import { fileExtensionOf, type Notebook } from '../../vault/registry';
import { scanOrphanResources, type MissingFile, type OrphanFile, type OrphanScanResult, type RestoreResult, type ReviveResult } from '../../storage/resourceOrphans';
import { listFields } from '../../storage/resourceActions';
import { resourceExtension } from '../../storage/resourcePaths';
import { shownSize } from '../../storage/resourcePanelView';
import {
  duringMaintenance,
  LIST_ROWS_SHOWN,
  nameCollisionReport,
  progressThrottle,
  renameAllCollisions,
  repairResourceUrls,
  restoreFailBreakdown,
  restoreFolders,
  restoreReasonText,
  reviveFiles,
  runStorageScan,
  sweepMissingResources,
  type CollisionReport,
  type Lists,
  type RenameResult,
  type RepairResult,
  type SweepResult,
  type ToolNotebook,
} from './storageTools';

type Tool = 'scan' | 'restore' | 'revive' | 'sweep' | 'rename' | 'repair';

const DRIVE_BUSY = new Set(['mounting', 'mounted', 'stopping']);

export function toolNotebookOf(nb: Notebook): ToolNotebook {
  const encrypted = isEncryptedNotebook(nb);
  return { id: nb.id, path: nb.path, name: nb.name, encrypted, ext: resourceExtension(encrypted ? fileExtensionOf(nb) : null) };
}

/** The store's record of a note takes its new resource lists. */
function applyLists(notebookId: string, noteId: string, lists: Lists): void {
  const store = getWindowStore();
  store.setState({ notes: store.getState().notes.map((n) => (n.id === noteId && n.notebookId === notebookId ? { ...n, ...listFields(lists) } : n)) });
}

function applyBody(notebookId: string, noteId: string, content: string): void {
  const store = getWindowStore();
  store.setState({ notes: store.getState().notes.map((n) => (n.id === noteId && n.notebookId === notebookId ? { ...n, content } : n)) });
}

const ask = (t: Translate, text: string, kind?: MessageKind) => dialogs.ask(text, { title: t('settings.storageOptimization'), kind }).catch(() => false);

function missingItemText(t: Translate, m: MissingFile): string {
  if (m.noteTitle && m.originalFileName) return t('settings.missingFileItem', { title: m.noteTitle, name: m.originalFileName });
  if (m.originalFileName) return m.originalFileName;
  return m.noteTitle ? t('settings.orphanInNoteUnknownName', { title: m.noteTitle }) : t('settings.orphanUnknownName');
}

function orphanItemText(t: Translate, f: OrphanFile): string {
  const name = f.path.slice(f.path.lastIndexOf('/') + 1);
  return f.noteTitle ? `${f.noteTitle} / ${name}` : name || t('settings.orphanUnknownName');
}

/** A list of at most `LIST_ROWS_SHOWN` rows and the count of the rest. */
function ShortList(props: { label: string; rows: string[]; more(count: number): string; testId: string }) {
  const shown = props.rows.slice(0, LIST_ROWS_SHOWN);
  return (
    <details data-testid={props.testId}>
      <summary>{props.label}</summary>
      <ul className="qm-settings-list">
        {shown.map((r, i) => (
          <li key={i}>{r}</li>
        ))}
      </ul>
      {props.rows.length > shown.length && <p className="qm-hint">{props.more(props.rows.length - shown.length)}</p>}
    </details>
  );
}

function ScanResultView(props: { t: Translate; scan: OrphanScanResult }) {
  const { t, scan } = props;
  const clean = scan.orphanFiles.length === 0 && scan.orphanNoteFolders.length === 0;
  return (
    <div data-testid="storage-scan-result" data-orphan-files={scan.orphanFiles.length} data-orphan-folders={scan.orphanNoteFolders.length} data-missing={scan.missingFiles.length}>
      {scan.scanIncomplete && <p className="qm-settings-error">{t('settings.scanIncompleteWarning')}</p>}
      {clean && !scan.scanIncomplete && <p data-testid="storage-optimized">{t('settings.storageAlreadyOptimized')}</p>}
      {scan.orphanFiles.length > 0 && (
        <>
          <p>{t('settings.orphanFilesFound', { count: scan.orphanFiles.length, size: shownSize(scan.totalOrphanSize) })}</p>
          {!scan.isEncrypted && <p className="qm-hint">{t('settings.plainBookOrphanNote')}</p>}
          <ShortList testId="storage-orphan-list" label={t('settings.orphanShowList')} rows={scan.orphanFiles.map((f) => `${orphanItemText(t, f)} (${shownSize(f.size)})`)} more={(count) => t('settings.nameCollisionMore', { count })} />
        </>
      )}
      {scan.missingFiles.length > 0 && (
        <>
          <p className="qm-settings-error">{t('settings.missingFilesWarning', { count: scan.missingFiles.length })}</p>
          <ShortList testId="storage-missing-list" label={t('settings.orphanShowList')} rows={scan.missingFiles.map((m) => missingItemText(t, m))} more={(count) => t('settings.nameCollisionMore', { count })} />
        </>
      )}
      {scan.orphanNoteFolders.length > 0 && <p>{t('settings.orphanFoldersFound', { count: scan.orphanNoteFolders.length, size: shownSize(scan.orphanNoteFolders.reduce((s, f) => s + f.size, 0)) })}</p>}
    </div>
  );
}

function RestoreResultView(props: { t: Translate; result: RestoreResult }) {
  const { t, result } = props;
  return (
    <div data-testid="storage-restore-result">
      {result.alreadyExistsCount > 0 && <p>{t('settings.restoreSkippedExisting', { count: result.alreadyExistsCount })}</p>}
      {result.partialCount > 0 && <p>{t('settings.restorePartialMeta', { count: result.partialCount })}</p>}
      {result.failedCount > 0 && (
        <>
          <p className="qm-settings-error">
            {t('settings.restorePartialFailure', { failed: result.failedCount })} {t('settings.restoreFailBreakdown', { breakdown: restoreFailBreakdown(t, result.failures) })}
          </p>
          <details data-testid="storage-restore-failures">
            <summary>{t('settings.restoreShowFailList')}</summary>
            <ul className="qm-settings-list">
              {result.failures.map((f) => (
                <li key={f.id + f.relPath}>
                  <details>
                    <summary>
                      {f.title || (f.preview === null ? f.relPath || f.id : t('common.untitled'))} — {restoreReasonText(t, f.reason)}
                    </summary>
                    <p>{f.preview || t('settings.restorePreviewUnavailable')}</p>
                    {f.detail && (
                      <p className="qm-hint">
                        {t('settings.restoreFailDetail')}: {f.detail}
                      </p>
                    )}
                  </details>
                </li>
              ))}
            </ul>
          </details>
        </>
      )}
    </div>
  );
}

function CollisionView(props: { t: Translate; report: CollisionReport; rename: RenameResult | null; driveActive: boolean; busy: boolean; onRenameAll(): void }) {
  const { t, report, rename } = props;
  const strict = report.strictCollisions;
  return (
    <div data-testid="storage-collisions" data-strict={strict.length}>
      {rename && (
        <div data-testid="storage-rename-result">
          <p>{t('settings.nameCollisionDone', { renamed: rename.renamed, failed: rename.failed })}</p>
          <p className="qm-hint">{t('settings.nameCollisionRemainAfter')}</p>
          {rename.details.length > 0 && (
            <ShortList
              testId="storage-rename-list"
              label={t('settings.nameCollisionResultShowList')}
              rows={rename.details.map((d) => `${d.noteTitle} / ${d.folder} / ${d.oldName} → ${d.newName}`)}
              more={(count) => t('settings.nameCollisionResultMore', { count })}
            />
          )}
        </div>
      )}
      {report.collisionCount === 0 && strict.length === 0 ? (
        <p>{t('settings.nameCollisionNone')}</p>
      ) : (
        <>
          <p>{t('settings.nameCollisionFound', { count: report.collisionCount, notes: report.affectedNoteCount })}</p>
          <p className="qm-hint">{t('settings.nameCollisionStrictCount', { count: strict.length })}</p>
          {report.caseVariantGroups.length > 0 && (
            <p className="qm-hint">
              {t('settings.nameCollisionCaseVariantCount', { count: report.caseVariantGroups.length })} {t('settings.nameCollisionCaseVariantReason')}
            </p>
          )}
          {report.skippedGroups.length > 0 && <p className="qm-hint">{t('settings.nameCollisionSkippedCount', { count: report.skippedGroups.length })}</p>}
          {strict.length > 0 && (
            <>
              <ShortList testId="storage-collision-list" label={t('settings.nameCollisionShowList')} rows={strict.map((c) => [c.noteTitle || c.noteId, c.folder, c.name].join(' / '))} more={(count) => t('settings.nameCollisionMore', { count })} />
              {props.driveActive && <p className="qm-settings-error">{t('settings.nameCollisionWinfspBlocked')}</p>}
              <button type="button" data-testid="storage-rename-all" disabled={props.busy || props.driveActive} onClick={props.onRenameAll}>
                <SpellCheck size={14} aria-hidden />
                {t('settings.nameCollisionRenameAll')}
              </button>
            </>
          )}
        </>
      )}
    </div>
  );
}

function SweepResultView(props: { t: Translate; result: SweepResult }) {
  const { t, result } = props;
  const line = (count: number, text: string) => count > 0 && <p>{text}</p>;
  return (
    <div data-testid="storage-sweep-result" data-removed={result.removed} data-present={result.skippedPresent}>
      <p>{t('settings.deleteMissingDone', { count: result.removed })}</p>
      {line(result.skippedPresent, t('settings.deleteMissingSkippedPresent', { count: result.skippedPresent }))}
      {line(result.skippedCloud, t('settings.deleteMissingSkippedCloud', { count: result.skippedCloud }))}
      {line(result.skippedNoOwner, t('settings.deleteMissingSkippedNoOwner', { count: result.skippedNoOwner }))}
      {line(result.failed, t('settings.deleteMissingFailed', { count: result.failed }))}
    </div>
  );
}

function ReviveResultView(props: { t: Translate; result: ReviveResult }) {
  const { t, result } = props;
  return (
    <div data-testid="storage-revive-result">
      <p>{t('settings.reviveDone', { count: result.revivedCount })}</p>
      {result.skippedCount > 0 && <p>{t('settings.reviveSkipped', { count: result.skippedCount })}</p>}
      {result.failedCount > 0 && <p className="qm-settings-error">{t('settings.reviveFailed', { count: result.failedCount })}</p>}
    </div>
  );
}

function RepairResultView(props: { t: Translate; result: RepairResult }) {
  const { t, result } = props;
  if (result.locked) return <p data-testid="storage-repair-result">{t('settings.unlockToScan')}</p>;
  return (
    <div data-testid="storage-repair-result" data-repaired={result.repairedNotes}>
      <p>{result.repairedNotes > 0 ? t('settings.repairImageRefsDone', { count: result.repairedNotes }) : t('settings.repairImageRefsNoChange')}</p>
      {result.unmatchedRefs > 0 && <p className="qm-settings-error">{t('settings.repairImageRefsWarn', { count: result.unmatchedRefs })}</p>}
    </div>
  );
}

interface Results {
  scan: OrphanScanResult | null;
  collisions: CollisionReport | null;
  rename: RenameResult | null;
  restore: RestoreResult | null;
  revive: ReviveResult | null;
  sweep: SweepResult | null;
  repair: RepairResult | null;
  notice: string | null;
  error: string | null;
}

const NO_RESULTS: Results = { scan: null, collisions: null, rename: null, restore: null, revive: null, sweep: null, repair: null, notice: null, error: null };

export function StorageTools() {
  const t = useTranslation();
  const notebooks = useAppStore((s) => s.notebooks as Notebook[]);
  const unlockedKeys = useAppStore((s) => s.unlockedKeys);
  const driveActive = useAppStore((s) => s.winfspMount !== null || DRIVE_BUSY.has(s.winfspStatus));
  const [selectedId, setSelectedId] = useState('');
  const [busy, setBusy] = useState<Tool | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const [results, setResults] = useState<Results>(NO_RESULTS);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => void (live.current = false);
  }, []);
  const throttle = useMemo(() => progressThrottle((text) => live.current && setProgress(text)), []);

  const listed = notebooks.find((n) => n.id === selectedId) ?? null;
  const nb = listed ? toolNotebookOf(listed) : null;
  const unlocked = nb !== null && unlockedKeys[nb.id] !== undefined;
  const usable = nb !== null && (!nb.encrypted || unlocked);
  const isUnlocked = () => nb !== null && getWindowStore().getState().unlockedKeys[nb.id] !== undefined;
  const lists = (noteId: string, l: Lists) => nb && applyLists(nb.id, noteId, l);

  const choose = (id: string) => {
    setSelectedId(id);
    setResults(NO_RESULTS);
    setProgress(null);
  };
  /** Runs one tool: the others wait, its progress shows, a failure shows as its message. */
  const run = async (tool: Tool, work: () => Promise<Partial<Results>>) => {
    if (busy !== null) return;
    setBusy(tool);
    setProgress(null);
    try {
      const next = await work();
      if (live.current) setResults((r) => ({ ...r, notice: null, error: null, ...next }));
    } catch (err) {
      if (live.current) setResults((r) => ({ ...r, error: errorText(err) }));
    } finally {
      throttle.finish();
      if (live.current) {
        setBusy(null);
        setProgress(null);
      }
    }
  };

  const scan = () =>
    nb &&
    void run('scan', async () => {
      const out = await runStorageScan(nb, { t, progress: throttle.update, applyLists: lists });
      return { ...NO_RESULTS, scan: out.result, collisions: out.collisions };
    });

  const restore = async () => {
    const found = results.scan;
    if (!nb || !found || !(await ask(t, t('settings.confirmRestoreFolders', { count: found.orphanNoteFolders.length })))) return;
    await run('restore', async () => {
      throttle.update(t('settings.restoring'));
      const restored = await restoreFolders(nb, found);
      if (getWindowStore().getState().selectedNotebookId === nb.id) framePorts.refreshNotes();
      return { restore: restored, scan: { ...found, orphanNoteFolders: [] } };
    });
  };

  const owned = results.scan?.orphanFiles.filter((f) => f.noteId) ?? [];
  const revive = async () => {
    if (!nb) return;
    if (!nb.encrypted || !isUnlocked()) return setResults((r) => ({ ...r, notice: t('settings.reviveLockedNotice') }));
    const found = results.scan;
    if (!found || !(await ask(t, t('settings.confirmReviveOrphans', { count: owned.length })))) return;
    await run('revive', async () => {
      throttle.update(t('settings.revivingProgress'));
      return { revive: await reviveFiles(nb, found, lists), scan: null };
    });
  };

  const sweep = async () => {
    if (!nb) return;
    if (!nb.encrypted || !isUnlocked()) return setResults((r) => ({ ...r, notice: t('settings.reviveLockedNotice') }));
    if (driveActive) return;
    let confirmed = false;
    await run('sweep', async () => {
      const again = await duringMaintenance(() => scanOrphanResources(nb.path, nb.id, true, nb.ext));
      if (again.scanIncomplete) return { scan: again, notice: t('settings.sweepMissingScanIncomplete') };
      if (again.missingFiles.length === 0) return { scan: again };
      confirmed = await ask(t, t('settings.confirmDeleteMissing', { count: again.missingFiles.length }), 'warning');
      if (!confirmed) return { scan: again };
      if (!isUnlocked()) return { scan: again, notice: t('settings.sweepMissingLockedNotice') };
      throttle.update(t('settings.deletingMissingProgress'));
      const swept = await sweepMissingResources(nb, again.missingFiles, { unlocked: isUnlocked, applyLists: lists });
      return { sweep: swept, scan: { ...again, missingFiles: [] } };
    });
  };

  const renameAll = async () => {
    const report = results.collisions;
    if (!nb || !report || driveActive) return;
    if (!(await ask(t, t('settings.nameCollisionConfirmAll', { count: report.strictCollisions.length, caseCount: report.caseVariantGroups.length }), 'warning'))) return;
    await run('rename', async () => {
      throttle.update(t('settings.nameCollisionRenaming'));
      const renamed = await renameAllCollisions(nb, report, lists);
      return { rename: renamed, collisions: await nameCollisionReport(nb) };
    });
  };

  const repair = () =>
    nb &&
    !driveActive &&
    void run('repair', async () => {
      throttle.update(t('settings.repairingImageRefs'));
      return { repair: await repairResourceUrls(nb, { unlocked: isUnlocked, applyBody: (noteId, content) => applyBody(nb.id, noteId, content) }) };
    });

  const anyBusy = busy !== null;
  const button = (tool: Tool, testId: string, icon: ReactNode, label: string, onClick: () => void, disabled = false) => (
    <button type="button" data-testid={testId} disabled={anyBusy || disabled} aria-busy={busy === tool} onClick={onClick}>
      {icon}
      {label}
    </button>
  );
  const found = results.scan;
  return (
    <div className="qm-settings-storage" data-testid="settings-storage-tools" data-busy={busy ?? ''}>
      <div className="qm-settings-row">
        <select data-testid="storage-notebook" aria-label={t('settings.selectNotebookToScan')} value={selectedId} disabled={anyBusy} onChange={(e) => choose(e.currentTarget.value)}>
          <option value="">—</option>
          {notebooks.map((n) => (
            <option key={n.id} value={n.id}>
              {isEncryptedNotebook(n) ? `🔒 ${n.name}` : n.name}
            </option>
          ))}
        </select>
        {button('scan', 'storage-scan', <FileSearch size={14} aria-hidden />, busy === 'scan' ? t('settings.scanning') : t('settings.scanStorage'), scan, !usable)}
        {nb?.encrypted && button('repair', 'storage-repair', <ImageUp size={14} aria-hidden />, t('settings.repairImageRefs'), repair, !unlocked || driveActive)}
      </div>
      {nb === null && <p className="qm-hint">{t('settings.selectNotebookToScan')}</p>}
      {nb !== null && !usable && <p className="qm-hint" data-testid="storage-unlock-to-scan">{t('settings.unlockToScan')}</p>}
      {nb?.encrypted && <p className="qm-hint">{t('settings.repairImageRefsDesc')}</p>}
      {progress && (
        <p className="qm-settings-notice" role="status" data-testid="storage-progress">
          {progress}
        </p>
      )}
      {results.error && <p className="qm-settings-error" data-testid="storage-error">{results.error}</p>}
      {results.notice && <p className="qm-settings-notice" data-testid="storage-notice">{results.notice}</p>}
      {results.restore && <RestoreResultView t={t} result={results.restore} />}
      {results.revive && <ReviveResultView t={t} result={results.revive} />}
      {results.sweep && <SweepResultView t={t} result={results.sweep} />}
      {results.repair && <RepairResultView t={t} result={results.repair} />}
      {found && <ScanResultView t={t} scan={found} />}
      {found && (
        <div className="qm-settings-row">
          {found.orphanNoteFolders.length > 0 && button('restore', 'storage-restore', <FolderInput size={14} aria-hidden />, t('settings.restoreFolders'), () => void restore())}
          {found.orphanFiles.length > 0 && owned.length > 0 && button('revive', 'storage-revive', <RotateCcw size={14} aria-hidden />, t('settings.reviveOrphanFiles'), () => void revive())}
          {found.missingFiles.length > 0 && button('sweep', 'storage-sweep', <Trash2 size={14} aria-hidden />, t('settings.deleteMissingFiles'), () => void sweep(), driveActive)}
        </div>
      )}
      {found && found.orphanFiles.length > 0 && owned.length === 0 && <p className="qm-hint">{t('settings.plainBookReviveUnavailable')}</p>}
      {results.collisions && <CollisionView t={t} report={results.collisions} rename={results.rename} driveActive={driveActive} busy={anyBusy} onRenameAll={() => void renameAll()} />}
    </div>
  );
}
