// The saved searches of a notebook: each opens again (with its pictures, when it kept them) or
// is deleted; a history that could not be read, or a delete that failed, says so.

import { Trash2 } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { PrismelEntry } from '../storage/prismelStorage';

export function PrismelHistory(props: {
  history: { entries: PrismelEntry[]; failed: boolean };
  error: string | null;
  onOpen(entry: PrismelEntry): void;
  onRemove(entry: PrismelEntry): void;
}) {
  const t = useTranslation();
  return (
    <section className="qm-prismel-history" data-testid="prismel-history">
      <h3>{t('prismel.history_title')}</h3>
      {props.history.failed && <p className="qm-prismel-error">{t('prismel.history_read_failed')}</p>}
      {props.error && <p className="qm-prismel-error">{props.error}</p>}
      {props.history.entries.length === 0 ? (
        <p className="qm-prismel-sub">{t('prismel.no_saved_searches')}</p>
      ) : (
        <ul>
          {props.history.entries.map((e) => (
            <li key={e.id}>
              <button type="button" className="qm-prismel-history-open" onClick={() => props.onOpen(e)}>
                <span>{e.name}</span>
                <span className="qm-prismel-sub">
                  {e.resultCount > 0 ? t('prismel.count_items', { count: e.resultCount }) : t('prismel.conditions_only')}
                </span>
              </button>
              <button
                type="button"
                className="qm-icon-button"
                aria-label={t('prismel.delete_entry')}
                title={t('prismel.delete_entry')}
                onClick={() => props.onRemove(e)}
              >
                <Trash2 size={14} aria-hidden />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
