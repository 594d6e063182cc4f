// The saved searches of the layered image search: read from the notebook, saved (a query alone,
// or with its pictures) and deleted; an encrypted notebook's need its key.

import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from '../state/useTranslation';
import { queryForSaving, resultsForSaving, type PrismelQuery, type PrismelResultItem } from '../storage/prismelEngine';
import { appendPrismelResult, deletePrismelResult, readPrismelResults, type PrismelEntry } from '../storage/prismelStorage';
import type { SaveState } from './PrismelSaveForm';

export interface PrismelPlace {
  notebookId: string;
  notebookPath: string;
  isEncrypted: boolean;
  unlocked: boolean;
  vaultPath: string | null;
}

export function usePrismelHistory(p: PrismelPlace) {
  const t = useTranslation();
  const [history, setHistory] = useState<{ entries: PrismelEntry[]; failed: boolean }>({ entries: [], failed: false });
  const [error, setError] = useState<string | null>(null);
  const locked = p.isEncrypted && !p.unlocked;

  const refresh = useCallback(async () => {
    const key = p.isEncrypted && !p.unlocked ? null : p.notebookId;
    const read = await readPrismelResults(p.notebookPath, p.isEncrypted, key).catch(() => ({
      entries: [],
      readError: new Error('read'),
    }));
    setHistory({ entries: read.entries, failed: read.readError !== null });
  }, [p.notebookPath, p.isEncrypted, p.unlocked, p.notebookId]);
  useEffect(() => void refresh(), [refresh]);

  const save = async (name: string, query: PrismelQuery, items: PrismelResultItem[]): Promise<SaveState> => {
    if (locked) return { kind: 'failed', text: 'appendPrismelResult: notebook_locked' };
    try {
      const { recovered } = await appendPrismelResult(
        p.notebookPath,
        p.isEncrypted,
        name,
        queryForSaving(query, p.vaultPath),
        resultsForSaving(items, p.vaultPath),
        p.notebookId,
      );
      await refresh();
      return { kind: recovered ? 'recovered' : 'done' };
    } catch (err) {
      console.warn('[prismel] save failed:', err);
      return { kind: 'failed' };
    }
  };
  const remove = async (entry: PrismelEntry) => {
    setError(null);
    if (locked) return setError('deletePrismelResult: notebook_locked');
    try {
      await deletePrismelResult(p.notebookPath, p.isEncrypted, entry.id, p.notebookId);
    } catch (err) {
      console.warn('[prismel] delete failed:', err);
      setError(t('prismel.delete_failed'));
    }
    await refresh();
  };

  return { history, error, save, remove };
}
