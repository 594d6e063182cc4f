// The storage tools of one notebook, chosen from the vault's notebooks: the scan and what its
// results offer. Only one tool runs at a time; choosing another notebook clears every result.

import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { FileSearch, FolderInput, ImageUp, RotateCcw, Trash2 } from 'lucide-react';
import type { MessageKind } from '../../client/shell';
import { pageDialogs } from '../../controls/PageQuestions';
import { errorText } from '../../client/errors';
import { getWindowStore, useAppStore } from '../../state/store';
import { framePorts } from '../../window/framePorts';
import { useTranslation } from '../../state/useTranslation';
import type { Translate } from '../../i18n/translator';
import { isEncryptedNotebook } from '../../storage/paging';
import { fileExtensionOf, type Notebook } from '../../vault/registry';
import { scanOrphanResources, type OrphanScanResult, type RestoreResult, type ReviveResult } from '../../storage/resourceOrphans';
import { listFields } from '../../storage/resourceActions';
import { resourceExtension } from '../../storage/resourcePaths';
import {
  duringMaintenance,
  nameCollisionReport,
  progressThrottle,
  renameAllCollisions,
  repairResourceUrls,
  restoreFolders,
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
import {
  CollisionView,
  RepairResultView,
  RestoreResultView,
  ReviveResultView,
  ScanResultView,
  SweepResultView,
} from './StorageToolResults';

type Tool = 'scan' | 'restore' | 'revive' | 'sweep' | 'rename' | 'repair';

const DRIVE_BUSY = new Set(['mounting', 'mounted', 'stopping']);

export function toolNotebookOf(nb: Notebook): ToolNotebook {
  const encrypted = isEncryptedNotebook(nb);
  return { id: nb.id, path: nb.path, name: nb.name, encrypted, ext: resourceExtension(encrypted ? fileExtensionOf(nb) : null) };
}

/** The store's record of a note takes its new resource lists. */
function applyLists(notebookId: string, noteId: string, lists: Lists): void {
  const store = getWindowStore();
  store.setState({
    notes: store.getState().notes.map((n) => (n.id === noteId && n.notebookId === notebookId ? { ...n, ...listFields(lists) } : n)),
  });
}

function applyBody(notebookId: string, noteId: string, content: string): void {
  const store = getWindowStore();
  store.setState({ notes: store.getState().notes.map((n) => (n.id === noteId && n.notebookId === notebookId ? { ...n, content } : n)) });
}

const ask = (t: Translate, text: string, kind?: MessageKind) =>
  pageDialogs.ask(text, { title: t('settings.storageOptimization'), kind }).catch(() => false);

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

const NO_RESULTS: Results = {
  scan: null,
  collisions: null,
  rename: null,
  restore: null,
  revive: null,
  sweep: null,
  repair: null,
  notice: null,
  error: null,
};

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
    if (
      !(await ask(
        t,
        t('settings.nameCollisionConfirmAll', { count: report.strictCollisions.length, caseCount: report.caseVariantGroups.length }),
        'warning',
      ))
    )
      return;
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
      return {
        repair: await repairResourceUrls(nb, { unlocked: isUnlocked, applyBody: (noteId, content) => applyBody(nb.id, noteId, content) }),
      };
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
        <select
          data-testid="storage-notebook"
          aria-label={t('settings.selectNotebookToScan')}
          value={selectedId}
          disabled={anyBusy}
          onChange={(e) => choose(e.currentTarget.value)}
        >
          <option value="">—</option>
          {notebooks.map((n) => (
            <option key={n.id} value={n.id}>
              {isEncryptedNotebook(n) ? `🔒 ${n.name}` : n.name}
            </option>
          ))}
        </select>
        {button(
          'scan',
          'storage-scan',
          <FileSearch size={14} aria-hidden />,
          busy === 'scan' ? t('settings.scanning') : t('settings.scanStorage'),
          scan,
          !usable,
        )}
        {nb?.encrypted &&
          button(
            'repair',
            'storage-repair',
            <ImageUp size={14} aria-hidden />,
            t('settings.repairImageRefs'),
            repair,
            !unlocked || driveActive,
          )}
      </div>
      {nb === null && <p className="qm-hint">{t('settings.selectNotebookToScan')}</p>}
      {nb !== null && !usable && (
        <p className="qm-hint" data-testid="storage-unlock-to-scan">
          {t('settings.unlockToScan')}
        </p>
      )}
      {nb?.encrypted && <p className="qm-hint">{t('settings.repairImageRefsDesc')}</p>}
      {progress && (
        <p className="qm-settings-notice" role="status" data-testid="storage-progress">
          {progress}
        </p>
      )}
      {results.error && (
        <p className="qm-settings-error" data-testid="storage-error">
          {results.error}
        </p>
      )}
      {results.notice && (
        <p className="qm-settings-notice" data-testid="storage-notice">
          {results.notice}
        </p>
      )}
      {results.restore && <RestoreResultView t={t} result={results.restore} />}
      {results.revive && <ReviveResultView t={t} result={results.revive} />}
      {results.sweep && <SweepResultView t={t} result={results.sweep} />}
      {results.repair && <RepairResultView t={t} result={results.repair} />}
      {found && <ScanResultView t={t} scan={found} />}
      {found && (
        <div className="qm-settings-row">
          {found.orphanNoteFolders.length > 0 &&
            button('restore', 'storage-restore', <FolderInput size={14} aria-hidden />, t('settings.restoreFolders'), () => void restore())}
          {found.orphanFiles.length > 0 &&
            owned.length > 0 &&
            button('revive', 'storage-revive', <RotateCcw size={14} aria-hidden />, t('settings.reviveOrphanFiles'), () => void revive())}
          {found.missingFiles.length > 0 &&
            button(
              'sweep',
              'storage-sweep',
              <Trash2 size={14} aria-hidden />,
              t('settings.deleteMissingFiles'),
              () => void sweep(),
              driveActive,
            )}
        </div>
      )}
      {found && found.orphanFiles.length > 0 && owned.length === 0 && <p className="qm-hint">{t('settings.plainBookReviveUnavailable')}</p>}
      {results.collisions && (
        <CollisionView
          t={t}
          report={results.collisions}
          rename={results.rename}
          driveActive={driveActive}
          busy={anyBusy}
          onRenameAll={() => void renameAll()}
        />
      )}
    </div>
  );
}
