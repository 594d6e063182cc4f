// The display tab: line spacing, font size, language, theme, the note list layout and the
// sidebar behaviour, each applied as soon as it is chosen.

import { useEffect, useState } from 'react';
import { getWindowStore, useAppStore, type LineSpacing } from '../../state/store';
import { useTranslation } from '../../state/useTranslation';
import { LANGUAGES } from '../../i18n/translator';
import { loadResolvedViewSettings, saveViewSetting } from '../../organise/settings';
import { DEFAULT_VIEW, isViewMode, type ViewMode } from '../../storage/order';
import { isEncryptedNotebook, type ListNotebook } from '../../storage/paging';
import { applySetting, ChoiceButtons, SettingsSection, type SettingsTabProps } from './settingsParts';

export const FONT_SIZE_MIN = 11.5;
export const FONT_SIZE_MAX = 24;
export const FONT_SIZE_STEP = 0.5;
const FONT_PRESETS = [
  { size: 11.5, label: 'settings.font_xsmall' },
  { size: 13, label: 'settings.font_small' },
  { size: 14, label: 'settings.font_medium' },
  { size: 16, label: 'settings.font_large' },
  { size: 18, label: 'settings.font_xlarge' },
] as const;
const SPACINGS: readonly LineSpacing[] = ['tight', 'compact', 'standard', 'relaxed'];
const VIEW_LABELS = {
  thumbnail: 'settings.view_thumbnail',
  'list-thumb': 'settings.view_list_thumb',
  list: 'settings.view_list',
  compact: 'settings.view_compact',
} as const;
/** Where the layout is kept without an open notebook. */
export const VIEW_MODE_STORAGE_KEY = 'noteListViewMode';

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The selected notebook when it is open (a plain one, or an encrypted one that is unlocked). */
function useOpenNotebook(): ListNotebook | null {
  const nb = useAppStore((s) => (s.notebooks as ListNotebook[]).find((n) => n.id === s.selectedNotebookId) ?? null);
  const unlocked = useAppStore((s) => (nb ? s.unlockedKeys[nb.id] !== undefined : false));
  return nb && (!isEncryptedNotebook(nb) || unlocked) ? nb : null;
}

/** The note list layout: the open notebook's own setting, else the page's stored one. */
function useViewMode(): [ViewMode, (mode: ViewMode) => void] {
  const nb = useOpenNotebook();
  const [mode, setMode] = useState<ViewMode>(DEFAULT_VIEW);
  useEffect(() => {
    let live = true;
    if (nb) void loadResolvedViewSettings(nb.path, null, null).then((r) => live && setMode(r.viewMode));
    else {
      const stored = pageStorage()?.getItem(VIEW_MODE_STORAGE_KEY);
      setMode(isViewMode(stored) ? stored : DEFAULT_VIEW);
    }
    return () => void (live = false);
  }, [nb]);
  const choose = (next: ViewMode) => {
    if (nb) void saveViewSetting(nb.path, null, next, undefined, nb.id);
    else pageStorage()?.setItem(VIEW_MODE_STORAGE_KEY, next);
    setMode(next);
  };
  return [mode, choose];
}

export function SettingsDisplayTab(props: SettingsTabProps) {
  const t = useTranslation();
  const spacing = useAppStore((s) => s.globalLineSpacing);
  const fontSize = useAppStore((s) => s.globalFontSize);
  const language = useAppStore((s) => s.appLanguage);
  const theme = useAppStore((s) => s.appTheme);
  const sidebarLayout = useAppStore((s) => s.sidebarLayout);
  const [viewMode, setViewMode] = useViewMode();
  const state = () => getWindowStore().getState();
  const locked = props.prefsLocked;
  const lockedTitle = locked ? t('settings.prefsUnavailable.locked') : undefined;
  return (
    <div className="qm-settings-tab" data-testid="settings-display">
      <SettingsSection title={t('settings.line_spacing_label')} description={t('settings.line_spacing_desc')}>
        <ChoiceButtons
          label={t('settings.line_spacing_label')}
          testId="settings-line-spacing"
          value={spacing}
          locked={locked}
          choices={SPACINGS.map((v) => ({ value: v, label: t(`settings.spacing_${v}`), description: t(`settings.spacing_${v}_desc`) }))}
          onChoose={(v) => void applySetting('line spacing', () => state().setGlobalLineSpacing(v))}
        />
      </SettingsSection>
      <SettingsSection title={t('settings.font_size_label')} description={t('settings.font_size_desc')}>
        <ChoiceButtons
          label={t('settings.font_size_label')}
          testId="settings-font-size"
          value={fontSize}
          locked={locked}
          choices={FONT_PRESETS.map((p) => ({ value: p.size, label: t(p.label), description: `${p.size}px` }))}
          onChoose={(v) => void applySetting('font size', () => state().setGlobalFontSize(v))}
        />
        <label className="qm-settings-slider" title={lockedTitle}>
          <input
            type="range"
            data-testid="settings-font-slider"
            aria-label={t('settings.font_size_label')}
            min={FONT_SIZE_MIN}
            max={FONT_SIZE_MAX}
            step={FONT_SIZE_STEP}
            value={fontSize}
            disabled={locked}
            onChange={(e) => void applySetting('font size', () => state().setGlobalFontSize(Number(e.currentTarget.value)))}
          />
          <output data-testid="settings-font-value">{fontSize}px</output>
        </label>
      </SettingsSection>
      <SettingsSection title={t('settings.language_label')} description={t('settings.language_desc')}>
        <ChoiceButtons
          label={t('settings.language_label')}
          testId="settings-language"
          value={language}
          locked={locked}
          choices={LANGUAGES.map((l) => ({ value: l.code, label: l.ownName, description: l.englishName }))}
          onChoose={(v) => void applySetting('language', () => state().setAppLanguage(v))}
        />
      </SettingsSection>
      <SettingsSection title={t('settings.theme_label')}>
        <ChoiceButtons
          label={t('settings.theme_label')}
          testId="settings-theme"
          value={theme}
          locked={locked}
          choices={[
            { value: 'dark', label: t('settings.theme_dark') },
            { value: 'light', label: t('settings.theme_light') },
          ]}
          onChoose={(v) => void applySetting('theme', () => state().setAppTheme(v))}
        />
      </SettingsSection>
      <SettingsSection title={t('settings.view_mode_label')} description={t('settings.view_mode_desc')}>
        <ChoiceButtons
          label={t('settings.view_mode_label')}
          testId="settings-view-mode"
          value={viewMode}
          choices={(Object.keys(VIEW_LABELS) as ViewMode[]).map((v) => ({ value: v, label: t(VIEW_LABELS[v]) }))}
          onChoose={setViewMode}
        />
      </SettingsSection>
      <SettingsSection title={t('settings.sidebar_layout_label')} description={t('settings.sidebar_layout_desc')}>
        <label className="qm-settings-switch">
          <input
            type="checkbox"
            role="switch"
            data-testid="settings-sidebar-pinned"
            checked={sidebarLayout === 'pinned'}
            onChange={(e) =>
              void applySetting('sidebar layout', () => state().setSidebarLayout(e.currentTarget.checked ? 'pinned' : 'collapsed'))
            }
          />
          {t('settings.sidebar_pinned')}
        </label>
      </SettingsSection>
    </div>
  );
}
