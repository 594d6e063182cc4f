// The note list's sort and view menus: each with a tab for the notebook's default and one for
// the shown folio (or notebook) alone.

import type { RefObject } from 'react';
import { useTranslation } from '../state/useTranslation';
import { KEEP_OPEN, Menu } from '../controls/Menu';
import type { SortMode, ViewMode } from '../storage/order';
import type { SettingTab } from './useNoteListView';

const SORT_FIELDS = [
  { field: 'created', key: 'notelist.sort_field_created' },
  { field: 'updated', key: 'notelist.sort_field_updated' },
  { field: 'title', key: 'notelist.sort_field_title' },
  { field: 'custom', key: 'notelist.sort_custom' },
  { field: 'random', key: 'notelist.sort_field_random' },
] as const;
type SortField = (typeof SORT_FIELDS)[number]['field'];

const VIEW_ROWS: { mode: ViewMode; key: string }[] = [
  { mode: 'thumbnail', key: 'notelist.view_grid_thumb' },
  { mode: 'list-thumb', key: 'notelist.view_list_thumb' },
  { mode: 'list', key: 'notelist.view_list' },
  { mode: 'compact', key: 'notelist.view_compact' },
];

function fieldOf(mode: SortMode): { field: SortField; dir: 'asc' | 'desc' } {
  switch (mode) {
    case 'oldest':
    case 'createdAsc':
      return { field: 'created', dir: 'asc' };
    case 'updatedAsc':
      return { field: 'updated', dir: 'asc' };
    case 'updatedDesc':
      return { field: 'updated', dir: 'desc' };
    case 'titleAsc':
      return { field: 'title', dir: 'asc' };
    case 'titleDesc':
      return { field: 'title', dir: 'desc' };
    case 'custom':
    case 'random':
      return { field: mode, dir: 'desc' };
    default:
      return { field: 'created', dir: 'desc' };
  }
}

function modeOf(field: SortField, dir: 'asc' | 'desc'): SortMode {
  if (field === 'custom' || field === 'random') return field;
  const cap = dir === 'asc' ? 'Asc' : 'Desc';
  return `${field}${cap}` as SortMode;
}

interface TabbedMenuProps {
  tab: SettingTab;
  onTab(tab: SettingTab): void;
  /** The scope tab's name (the folio's or the notebook's). */
  tabLabel: string | undefined;
  onClose(): void;
  toggleRef: RefObject<HTMLButtonElement | null>;
  boxRef: RefObject<HTMLDivElement | null>;
}

function Tabs({
  tab,
  onTab,
  defaultLabel,
  scopeLabel,
}: {
  tab: SettingTab;
  onTab(tab: SettingTab): void;
  defaultLabel: string;
  scopeLabel: string;
}) {
  return (
    <div className="qm-menu-tabs">
      <button type="button" {...KEEP_OPEN} className={tab === 'default' ? 'is-on' : ''} onClick={() => onTab('default')}>
        {defaultLabel}
      </button>
      <button type="button" {...KEEP_OPEN} className={tab === 'scope' ? 'is-on' : ''} onClick={() => onTab('scope')}>
        {scopeLabel}
      </button>
    </div>
  );
}

/** The sort menu; a sort chosen leaves it open, for the direction. */
export function SortMenu(
  props: TabbedMenuProps & { sortMode: SortMode; defaultSort: SortMode; onChoose(mode: SortMode): void; onReset(): void },
) {
  const t = useTranslation();
  const cur = fieldOf(props.tab === 'default' ? props.defaultSort : props.sortMode);
  return (
    <Menu className="qm-menu" testId="sort-menu" onClose={props.onClose} inside={[props.toggleRef]} boxRef={props.boxRef}>
      <Tabs
        tab={props.tab}
        onTab={props.onTab}
        defaultLabel={t('notelist.sort_tab_default')}
        scopeLabel={props.tabLabel || t('notelist.sort_tab_default')}
      />
      {SORT_FIELDS.map((f) => (
        <button
          key={f.field}
          type="button"
          {...KEEP_OPEN}
          data-sort-field={f.field}
          onClick={() => props.onChoose(modeOf(f.field, cur.dir))}
        >
          {cur.field === f.field ? '• ' : ''}
          {t(f.key)}
        </button>
      ))}
      {cur.field !== 'custom' && cur.field !== 'random' && (
        <>
          <button type="button" {...KEEP_OPEN} onClick={() => props.onChoose(modeOf(cur.field, 'asc'))}>
            {cur.dir === 'asc' ? '• ' : ''}
            {t('notelist.sort_asc')}
          </button>
          <button type="button" {...KEEP_OPEN} onClick={() => props.onChoose(modeOf(cur.field, 'desc'))}>
            {cur.dir === 'desc' ? '• ' : ''}
            {t('notelist.sort_desc')}
          </button>
        </>
      )}
      {props.sortMode === 'custom' && (
        <button type="button" onClick={props.onReset}>
          {t('notelist.sort_reset')}
        </button>
      )}
    </Menu>
  );
}

/** The view menu; a row style chosen closes it. */
export function ViewMenu(props: TabbedMenuProps & { viewMode: ViewMode; defaultView: ViewMode; onChoose(mode: ViewMode): void }) {
  const t = useTranslation();
  return (
    <Menu className="qm-menu" testId="view-menu" onClose={props.onClose} inside={[props.toggleRef]} boxRef={props.boxRef}>
      <Tabs
        tab={props.tab}
        onTab={props.onTab}
        defaultLabel={t('notelist.view_default')}
        scopeLabel={props.tabLabel || t('notelist.this_note')}
      />
      {VIEW_ROWS.map((r) => (
        <button key={r.mode} type="button" data-view-mode={r.mode} onClick={() => props.onChoose(r.mode)}>
          {(props.tab === 'default' ? props.defaultView : props.viewMode) === r.mode ? '• ' : ''}
          {t(r.key)}
        </button>
      ))}
    </Menu>
  );
}
