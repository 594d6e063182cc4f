// The compact post window's smaller views: the row of view tabs with the search toggle, the
// posts still encrypting or failed, the labels with their counts and the month's stats.

import type { ReactNode } from 'react';
import { BarChart3, CalendarDays, List, RotateCcw, Search, Tag, X } from 'lucide-react';
import { useTranslation } from '../../state/useTranslation';
import type { DiaryLabel } from '../../organise/DiaryParts';
import type { PostItem } from '../../organise/useCompactPosting';

export type CompactView = 'timeline' | 'calendar' | 'labels' | 'stats';

const VIEWS: [CompactView, ReactNode][] = [
  ['timeline', <List key="timeline" size={16} aria-hidden />],
  ['calendar', <CalendarDays key="calendar" size={16} aria-hidden />],
  ['labels', <Tag key="labels" size={16} aria-hidden />],
  ['stats', <BarChart3 key="stats" size={16} aria-hidden />],
];

export function CompactViewTabs(props: { view: CompactView; onView(view: CompactView): void; searchOpen: boolean; onSearch(): void }) {
  const t = useTranslation();
  return (
    <nav className="qm-compact-views" role="tablist">
      {VIEWS.map(([id, icon]) => (
        <button
          key={id}
          type="button"
          role="tab"
          data-testid={`compact-view-${id}`}
          aria-selected={props.view === id}
          aria-label={t(`compact.view_${id}`)}
          title={t(`compact.view_${id}`)}
          onClick={() => props.onView(id)}
        >
          {icon}
        </button>
      ))}
      <span className="qm-grow" />
      <button
        type="button"
        data-testid="compact-search-toggle"
        aria-label={t('compact.search_toggle')}
        title={t('compact.search_toggle')}
        aria-pressed={props.searchOpen}
        onClick={props.onSearch}
      >
        <Search size={16} aria-hidden />
      </button>
    </nav>
  );
}

/** The posts on their way (write-only mode) or failed, each failed one with retry and dismiss. */
export function CompactItems(props: { items: PostItem[]; onRetry(item: PostItem): void; onDismiss(item: PostItem): void }) {
  const t = useTranslation();
  return (
    <>
      {props.items.map((item) => (
        <div key={item.id} className="qm-compact-item" data-testid="compact-item" data-status={item.status} data-reason={item.reason}>
          <span className="qm-hint">
            {item.time} ·{' '}
            {item.status === 'failed' ? t('diary.failed_items') : t(item.status === 'encrypting' ? 'diary.encrypting' : 'diary.encrypted')}
          </span>
          <span className="qm-diary-entry-text">{item.text}</span>
          {item.status === 'failed' && (
            <span className="qm-diary-postbar">
              <button type="button" data-testid="compact-retry" onClick={() => props.onRetry(item)}>
                <RotateCcw size={14} aria-hidden /> {t('compact.retry')}
              </button>
              <button type="button" data-testid="compact-dismiss" onClick={() => props.onDismiss(item)}>
                <X size={14} aria-hidden /> {t('compact.dismiss')}
              </button>
            </span>
          )}
        </div>
      ))}
    </>
  );
}

export function CompactLabels(props: {
  labels: DiaryLabel[];
  counts: Map<string, number>;
  chosen: string | null;
  onChoose(id: string): void;
}) {
  const t = useTranslation();
  return (
    <ul className="qm-diary-labels" data-testid="compact-labels">
      {props.labels.length === 0 && <li className="qm-hint">{t('compact.no_labels')}</li>}
      {props.labels.map((l) => (
        <li key={l.id}>
          <button type="button" aria-pressed={props.chosen === l.id} onClick={() => props.onChoose(l.id)}>
            <span className="qm-dot" style={{ background: l.color || '#6366f1' }} /> {l.name} ({props.counts.get(l.id) ?? 0})
          </button>
        </li>
      ))}
    </ul>
  );
}

export function CompactStats(props: { counts: { posts: number; days: number; photos: number } }) {
  const t = useTranslation();
  const { counts } = props;
  return (
    <section className="qm-diary-section" data-testid="compact-stats">
      <h3>{t('compact.post_result')}</h3>
      <div>
        {t('compact.stat_posts')}: {counts.posts}
      </div>
      <div>
        {t('compact.stat_days')}: {t('compact.days_unit', { count: counts.days })}
      </div>
      <div>
        {t('compact.stat_photos')}: {t('compact.photos_unit', { count: counts.photos })}
      </div>
    </section>
  );
}
