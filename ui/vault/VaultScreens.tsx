// The screens of the vault: the first run, the missing folder, the order-file banner and
// the list of the vault's notebooks.

import { useEffect } from 'react';
import { X } from 'lucide-react';
import { createStore } from 'zustand/vanilla';
import { pageDialogs } from '../controls/PageQuestions';
import { getWindowStore, useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import type { RebuildOutcome } from './actions';

let started = false;
/** Whether the first look for the remembered vault has ended; until then no vault screen shows. */
export const vaultStart = createStore<{ settled: boolean }>(() => ({ settled: false }));

/** Opens the remembered vault once per page, once the start-up gate has passed. */
export function startVault(): void {
  const store = getWindowStore();
  if (started || store.getState().startupGate !== 'passed') return;
  started = true;
  void store
    .getState()
    .initVault()
    .finally(() => vaultStart.setState({ settled: true }));
}

const REBUILD_TEXT: Record<Exclude<RebuildOutcome, 'stale'>, string> = {
  rebuilt: 'manifest.rebuild.done',
  not_needed: 'manifest.rebuild.notNeeded',
  no_notebooks: 'manifest.rebuild.noNotebooks',
  not_rebuildable: 'manifest.rebuild.notRebuildable',
  failed: 'manifest.rebuild.failed',
};

export function ManifestBanner() {
  const t = useTranslation();
  const issue = useAppStore((s) => s.manifestIssue);
  const result = useAppStore((s) => s.manifestRebuildResult);
  const rebuild = useAppStore((s) => s.rebuildManifestOrder);
  const dismiss = useAppStore((s) => s.dismissManifestIssue);
  const shown = (issue !== null && !issue.dismissed) || (result !== null && result !== 'stale');
  if (!shown) return null;
  const text =
    result !== null && result !== 'stale'
      ? t(REBUILD_TEXT[result])
      : issue!.reason === 'unsupported_version' && !issue!.rebuildable
        ? t('manifest.banner.future')
        : t('manifest.banner.unreadable');
  return (
    <div className="qm-banner" data-testid="manifest-banner" role="alert">
      <span data-testid="manifest-banner-text">{text}</span>
      {result === null && issue?.rebuildable && (
        <button
          type="button"
          data-testid="manifest-rebuild"
          onClick={() => {
            void pageDialogs.ask(t('manifest.rebuild.confirm')).then(
              (yes) => (yes ? rebuild() : null),
              () => null,
            );
          }}
        >
          {t('manifest.rebuild.button')}
        </button>
      )}
      <button type="button" data-testid="manifest-dismiss" title={t('common.close')} aria-label={t('common.close')} onClick={dismiss}>
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

export function NotebookList(props: { onSelect?: (notebookId: string) => void }) {
  const notebooks = useAppStore((s) => s.notebooks);
  const selected = useAppStore((s) => s.selectedNotebookId);
  const storeSelect = useAppStore((s) => s.selectNotebook);
  const select = props.onSelect ?? storeSelect;
  return (
    <ul className="qm-notebooks" data-testid="notebook-list">
      {notebooks.map((nb) => (
        <li
          key={nb.id}
          data-testid="notebook-item"
          data-notebook-id={nb.id}
          aria-selected={nb.id === selected}
          onClick={() => void select(nb.id)}
        >
          {nb.emoji} {nb.name}
        </li>
      ))}
    </ul>
  );
}

export function VaultView() {
  const t = useTranslation();
  const vaultPath = useAppStore((s) => s.vaultPath);
  const missing = useAppStore((s) => s.vaultMissing);
  const loaded = useAppStore((s) => s.isLoaded);
  const initVault = useAppStore((s) => s.initVault);
  const selectVault = useAppStore((s) => s.selectVault);
  useEffect(startVault, []);
  if (missing) {
    return (
      <main className="qm-first-run" data-testid="vault-missing">
        <h2>{t('vault_missing.title')}</h2>
        <p>{t('vault_missing.description')}</p>
        <button type="button" data-testid="vault-missing-retry" onClick={() => void initVault()}>
          {t('vault_missing.retry_btn')}
        </button>
        <button type="button" data-testid="vault-missing-select" onClick={() => void selectVault()}>
          {t('vault_missing.select_folder_btn')}
        </button>
        <p className="qm-hint">{t('vault_missing.hint')}</p>
      </main>
    );
  }
  if (vaultPath === null) {
    return (
      <main className="qm-first-run" data-testid="vault-first-run">
        <p data-testid="vault-setup-description">{t('vault_setup.description')}</p>
        <button type="button" data-testid="vault-select-folder" onClick={() => void selectVault()}>
          {t('vault_setup.select_folder_btn')}
        </button>
        <p className="qm-hint">{t('vault_setup.existing_hint')}</p>
      </main>
    );
  }
  return (
    <main className="qm-vault" data-testid="vault-open" data-loaded={loaded ? 'true' : 'false'}>
      <ManifestBanner />
      <NotebookList />
    </main>
  );
}
