// What each storage tool found or did, as the settings screen shows it under the tools: the
// scan's missing and orphaned files, the restore, the name collisions and their renaming, the
// sweep, the revive and the repair.

import { SpellCheck } from 'lucide-react';
import type { Translate } from '../../i18n/translator';
import type { MissingFile, OrphanFile, OrphanScanResult, RestoreResult, ReviveResult } from '../../storage/resourceOrphans';
import { shownSize } from '../../storage/resourcePanelView';
import {
  LIST_ROWS_SHOWN,
  restoreFailBreakdown,
  restoreReasonText,
  type CollisionReport,
  type RenameResult,
  type RepairResult,
  type SweepResult,
} from './storageTools';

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

export function ScanResultView(props: { t: Translate; scan: OrphanScanResult }) {
  const { t, scan } = props;
  const clean = scan.orphanFiles.length === 0 && scan.orphanNoteFolders.length === 0;
  return (
    <div
      data-testid="storage-scan-result"
      data-orphan-files={scan.orphanFiles.length}
      data-orphan-folders={scan.orphanNoteFolders.length}
      data-missing={scan.missingFiles.length}
    >
      {scan.scanIncomplete && <p className="qm-settings-error">{t('settings.scanIncompleteWarning')}</p>}
      {clean && !scan.scanIncomplete && <p data-testid="storage-optimized">{t('settings.storageAlreadyOptimized')}</p>}
      {scan.orphanFiles.length > 0 && (
        <>
          <p>{t('settings.orphanFilesFound', { count: scan.orphanFiles.length, size: shownSize(scan.totalOrphanSize) })}</p>
          {!scan.isEncrypted && <p className="qm-hint">{t('settings.plainBookOrphanNote')}</p>}
          <ShortList
            testId="storage-orphan-list"
            label={t('settings.orphanShowList')}
            rows={scan.orphanFiles.map((f) => `${orphanItemText(t, f)} (${shownSize(f.size)})`)}
            more={(count) => t('settings.nameCollisionMore', { count })}
          />
        </>
      )}
      {scan.missingFiles.length > 0 && (
        <>
          <p className="qm-settings-error">{t('settings.missingFilesWarning', { count: scan.missingFiles.length })}</p>
          <ShortList
            testId="storage-missing-list"
            label={t('settings.orphanShowList')}
            rows={scan.missingFiles.map((m) => missingItemText(t, m))}
            more={(count) => t('settings.nameCollisionMore', { count })}
          />
        </>
      )}
      {scan.orphanNoteFolders.length > 0 && (
        <p>
          {t('settings.orphanFoldersFound', {
            count: scan.orphanNoteFolders.length,
            size: shownSize(scan.orphanNoteFolders.reduce((s, f) => s + f.size, 0)),
          })}
        </p>
      )}
    </div>
  );
}

export function RestoreResultView(props: { t: Translate; result: RestoreResult }) {
  const { t, result } = props;
  return (
    <div data-testid="storage-restore-result">
      {result.alreadyExistsCount > 0 && <p>{t('settings.restoreSkippedExisting', { count: result.alreadyExistsCount })}</p>}
      {result.partialCount > 0 && <p>{t('settings.restorePartialMeta', { count: result.partialCount })}</p>}
      {result.failedCount > 0 && (
        <>
          <p className="qm-settings-error">
            {t('settings.restorePartialFailure', { failed: result.failedCount })}{' '}
            {t('settings.restoreFailBreakdown', { breakdown: restoreFailBreakdown(t, result.failures) })}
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

export function CollisionView(props: {
  t: Translate;
  report: CollisionReport;
  rename: RenameResult | null;
  driveActive: boolean;
  busy: boolean;
  onRenameAll(): void;
}) {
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
              {t('settings.nameCollisionCaseVariantCount', { count: report.caseVariantGroups.length })}{' '}
              {t('settings.nameCollisionCaseVariantReason')}
            </p>
          )}
          {report.skippedGroups.length > 0 && (
            <p className="qm-hint">{t('settings.nameCollisionSkippedCount', { count: report.skippedGroups.length })}</p>
          )}
          {strict.length > 0 && (
            <>
              <ShortList
                testId="storage-collision-list"
                label={t('settings.nameCollisionShowList')}
                rows={strict.map((c) => [c.noteTitle || c.noteId, c.folder, c.name].join(' / '))}
                more={(count) => t('settings.nameCollisionMore', { count })}
              />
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

export function SweepResultView(props: { t: Translate; result: SweepResult }) {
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

export function ReviveResultView(props: { t: Translate; result: ReviveResult }) {
  const { t, result } = props;
  return (
    <div data-testid="storage-revive-result">
      <p>{t('settings.reviveDone', { count: result.revivedCount })}</p>
      {result.skippedCount > 0 && <p>{t('settings.reviveSkipped', { count: result.skippedCount })}</p>}
      {result.failedCount > 0 && <p className="qm-settings-error">{t('settings.reviveFailed', { count: result.failedCount })}</p>}
    </div>
  );
}

export function RepairResultView(props: { t: Translate; result: RepairResult }) {
  const { t, result } = props;
  if (result.locked) return <p data-testid="storage-repair-result">{t('settings.unlockToScan')}</p>;
  return (
    <div data-testid="storage-repair-result" data-repaired={result.repairedNotes}>
      <p>
        {result.repairedNotes > 0
          ? t('settings.repairImageRefsDone', { count: result.repairedNotes })
          : t('settings.repairImageRefsNoChange')}
      </p>
      {result.unmatchedRefs > 0 && (
        <p className="qm-settings-error">{t('settings.repairImageRefsWarn', { count: result.unmatchedRefs })}</p>
      )}
    </div>
  );
}
