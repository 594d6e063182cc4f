// The bars of the main window's diary view: the timeline's tabs with the multi-selection toggle,
// the bulk actions on the chosen posts, the label list with its counts, and the month's stats.

import { CheckSquare, Trash2 } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { DiaryTab } from './diaryModel';
import type { DiaryLabel } from './DiaryParts';

const TABS: readonly DiaryTab[] = ['all', 'photos', 'liked', 'labels'];

export function DiaryTabs(props: { tab: DiaryTab; onTab(tab: DiaryTab): void; multi: boolean; onMulti(): void }) {
  const t = useTranslation();
  return (
    <div className="qm-diary-tabs" role="tablist">
      {TABS.map((id) => (
        <button
          key={id}
          type="button"
          role="tab"
          data-testid={`diary-tab-${id}`}
          aria-selected={props.tab === id}
          onClick={() => props.onTab(id)}
        >
          {t(`diary.tab_${id}`)}
        </button>
      ))}
      <span className="qm-grow" />
      <button type="button" data-testid="diary-multi" aria-pressed={props.multi} onClick={props.onMulti}>
        <CheckSquare size={14} aria-hidden /> {t(props.multi ? 'diary.select_exit' : 'diary.select_multi')}
      </button>
    </div>
  );
}

export function DiaryBulkBar(props: {
  count: number;
  labels: DiaryLabel[];
  onLabel(folioId: string, add: boolean): void;
  onDelete(): void;
  onCancel(): void;
}) {
  const t = useTranslation();
  const labelSelect = (add: boolean) => {
    const title = t(add ? 'compact.multi_label_add' : 'diary.remove_label');
    return (
      <select aria-label={title} value="" onChange={(x) => x.target.value && props.onLabel(x.target.value, add)}>
        <option value="">{title}</option>
        {props.labels.map((l) => (
          <option key={l.id} value={l.id}>
            {l.name}
          </option>
        ))}
      </select>
    );
  };
  return (
    <div className="qm-diary-bulk" data-testid="diary-bulk">
      <span>{props.count}</span>
      {labelSelect(true)}
      {labelSelect(false)}
      <button
        type="button"
        data-testid="diary-bulk-delete"
        aria-label={t('compact.delete')}
        title={t('compact.delete')}
        onClick={props.onDelete}
      >
        <Trash2 size={14} aria-hidden />
      </button>
      <button type="button" onClick={props.onCancel}>
        {t('common.cancel')}
      </button>
    </div>
  );
}

export function DiaryLabelCounts(props: { labels: DiaryLabel[]; counts: Map<string, number>; onChoose(id: string): void }) {
  const t = useTranslation();
  return (
    <ul className="qm-diary-labels" data-testid="diary-label-counts">
      {props.labels.length === 0 && <li className="qm-hint">{t('diary.no_labels_hint')}</li>}
      {props.labels.map((l) => (
        <li key={l.id}>
          <button type="button" data-testid="diary-label-filter" onClick={() => props.onChoose(l.id)}>
            <span className="qm-dot" style={{ background: l.color || '#6366f1' }} /> {l.name} ·{' '}
            {t('diary.count_posts', { count: props.counts.get(l.id) ?? 0 })}
          </button>
        </li>
      ))}
    </ul>
  );
}

export function DiaryStats(props: { counts: { posts: number; days: number; photos: number } }) {
  const t = useTranslation();
  const { counts } = props;
  return (
    <section className="qm-diary-section" data-testid="diary-stats">
      <h3>{t('diary.stats_title')}</h3>
      <div>
        {t('diary.stats_posts')}: <span data-testid="stat-posts">{counts.posts}</span>
      </div>
      <div>
        {t('diary.stats_days')}: <span data-testid="stat-days">{counts.days}</span>
      </div>
      <div>
        {t('diary.stats_photos')}: <span data-testid="stat-photos">{counts.photos}</span>
      </div>
    </section>
  );
}
