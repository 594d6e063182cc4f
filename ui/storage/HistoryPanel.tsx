// The history panel beside the editor: the note's versions newest first, one shown at a
// time (images as labels), and the restore of the shown one.

import { useEffect, useState } from 'react';
import { TriangleAlert } from 'lucide-react';
import { getSnapshotGenerations } from '../client/vaultPrefs';
import { sessionNow } from '../client/sessions';
import { useTranslation } from '../state/useTranslation';
import { useAppStore } from '../state/store';
import { listHistory, readHistoryBody, type HistoryEntry } from './history';
import { historyTimeLabel, isConflictVersion, renderHistoryVersion } from './historyView';
import type { SaveNotebook } from './save';
import { noteKey } from './saveBase';
import type { SaveNoteEntry } from './saveStorage';

type Shown = { kind: 'loading' } | { kind: 'locked' } | { kind: 'failed' } | { kind: 'version'; text: string; html: string };

export function HistoryPanel() {
  const t = useTranslation();
  const note = useAppStore((s) =>
    s.selectedNoteId === null
      ? undefined
      : (s.notes as SaveNoteEntry[]).find(
          (n) => n.id === s.selectedNoteId && (s.selectedNotebookId === null || n.notebookId === s.selectedNotebookId),
        ),
  );
  const notebook = useAppStore((s) => (s.notebooks as SaveNotebook[]).find((nb) => nb.id === note?.notebookId));
  const locked = useAppStore(
    (s) =>
      notebook?.encryption !== undefined &&
      notebook?.encryption !== null &&
      !Object.prototype.hasOwnProperty.call(s.unlockedKeys, notebook.id),
  );
  const signal = useAppStore((s) => s.historySaveSignal);
  const restoreNoteFromHistory = useAppStore((s) => s.restoreNoteFromHistory);
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [shown, setShown] = useState<Shown | null>(null);
  const [reloads, setReloads] = useState(0);

  const folder = note?.path;
  const notebookId = note?.notebookId ?? null;
  const key = note ? noteKey(note.notebookId, note.id) : null;
  const signalNonce = signal && signal.key === key ? signal.nonce : 0;

  useEffect(() => {
    setChosen(null);
    setShown(null);
  }, [key]);

  useEffect(() => {
    if (!folder) {
      setEntries([]);
      return;
    }
    let live = true;
    void listHistory(folder).then((list) => live && setEntries(list));
    return () => {
      live = false;
    };
  }, [folder, signalNonce, reloads]);

  const open = async (entry: HistoryEntry) => {
    setChosen(entry.name);
    if (entry.encrypted && locked) {
      setShown({ kind: 'locked' });
      return;
    }
    setShown({ kind: 'loading' });
    try {
      const text = await readHistoryBody(entry.path, notebookId);
      setShown({ kind: 'version', text, html: renderHistoryVersion(text) });
    } catch {
      setShown({ kind: 'failed' });
    }
  };

  if (!note) return null;
  const now = sessionNow();
  return (
    <aside className="qm-history" data-testid="history-panel">
      <header>
        <h3>{t('history.title')}</h3>
        <span data-testid="history-count">{`${entries.length} / ${getSnapshotGenerations()}`}</span>
      </header>
      {entries.length === 0 ? (
        <p data-testid="history-empty">{t('history.empty')}</p>
      ) : (
        <ul>
          {entries.map((e) => (
            <li key={e.name}>
              <button
                type="button"
                data-testid="history-item"
                data-name={e.name}
                data-conflict={isConflictVersion(e.name) ? 'true' : 'false'}
                aria-pressed={chosen === e.name}
                className={isConflictVersion(e.name) ? 'qm-history-conflict' : undefined}
                onClick={() => void open(e)}
              >
                {historyTimeLabel(e.stamp, now)}
                {isConflictVersion(e.name) && <TriangleAlert className="qm-history-mark" size={12} aria-hidden />}
              </button>
            </li>
          ))}
        </ul>
      )}
      {shown?.kind === 'loading' && <p>{t('history.loading')}</p>}
      {shown?.kind === 'locked' && <p>{t('history.locked')}</p>}
      {shown?.kind === 'failed' && <p>{t('history.restore_failed')}</p>}
      {shown?.kind === 'version' && (
        <>
          <div className="qm-history-version" data-testid="history-version" dangerouslySetInnerHTML={{ __html: shown.html }} />
          <button
            type="button"
            data-testid="history-restore"
            onClick={() =>
              void restoreNoteFromHistory(shown.text).then(() => {
                setReloads((n) => n + 1);
              })
            }
          >
            {t('history.restore')}
          </button>
        </>
      )}
    </aside>
  );
}
