// The developer tab: the update section, the operation log switch with its copy and clear,
// and the links to the maker's pages.

import { useEffect, useRef, useState } from 'react';
import { Copy, ExternalLink, Trash2 } from 'lucide-react';
import { clearOpLog, formatOpLogText, getOpLogEntries, isOpLogEnabled, setOpLogEnabled } from '../../client/oplog';
import { opener } from '../../client/shell';
import { useTranslation } from '../../state/useTranslation';
import type { MessageKey } from '../../i18n/keys';
import { SettingsSection, type SettingsTabProps } from './settingsParts';

/** The maker's site; the pages hang below it. */
export const SITE_ROOT = 'https://quillmar.corvidane.com/';
export const SITE_LINKS: readonly { label: MessageKey; url: string }[] = [
  { label: 'settings.link_website', url: SITE_ROOT },
  { label: 'settings.link_guide', url: `${SITE_ROOT}guide.html` },
  { label: 'settings.link_privacy', url: `${SITE_ROOT}privacy.html` },
  { label: 'settings.link_terms', url: `${SITE_ROOT}terms.html` },
];
export const LOG_NOTICE_MS = 2000;

/** A short notice that goes away by itself. */
function useNotice(): [string | null, (text: string) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const show = (next: string) => {
    if (timer.current) clearTimeout(timer.current);
    setText(next);
    timer.current = setTimeout(() => setText(null), LOG_NOTICE_MS);
  };
  return [text, show];
}

function OpLogSection() {
  const t = useTranslation();
  const [enabled, setEnabled] = useState(false);
  const [notice, showNotice] = useNotice();
  // A switch flipped before the first read answers wins over that read's older value.
  const flipped = useRef(false);
  useEffect(() => {
    let live = true;
    void isOpLogEnabled().then((v) => live && !flipped.current && setEnabled(v));
    return () => void (live = false);
  }, []);
  const toggle = async (next: boolean) => {
    flipped.current = true;
    setEnabled(next);
    try {
      await setOpLogEnabled(next);
    } catch (err) {
      console.error('[settings] log switch not set:', err);
      // The back end decides: show what it holds now.
      setEnabled(await isOpLogEnabled());
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(formatOpLogText(await getOpLogEntries()));
      showNotice(t('settings.log_copied'));
    } catch (err) {
      console.error('[settings] log not copied:', err);
    }
  };
  const clear = async () => {
    try {
      await clearOpLog();
      showNotice(t('settings.log_cleared'));
    } catch (err) {
      console.error('[settings] log not cleared:', err);
    }
  };
  return (
    <SettingsSection title={t('settings.oplog_label')} description={t('settings.oplog_desc')} testId="settings-oplog">
      <label className="qm-settings-switch">
        <input
          type="checkbox"
          role="switch"
          data-testid="settings-oplog-record"
          checked={enabled}
          onChange={(e) => void toggle(e.currentTarget.checked)}
        />
        {t('settings.oplog_record')}
      </label>
      <div className="qm-settings-row">
        <button type="button" data-testid="settings-log-copy" disabled={!enabled} onClick={() => void copy()}>
          <Copy size={14} aria-hidden />
          {t('settings.log_copy')}
        </button>
        <button type="button" data-testid="settings-log-clear" onClick={() => void clear()}>
          <Trash2 size={14} aria-hidden />
          {t('settings.log_clear')}
        </button>
        {notice && (
          <span className="qm-settings-notice" role="status" data-testid="settings-log-notice">
            {notice}
          </span>
        )}
      </div>
      <p className="qm-hint">{t('settings.log_clear_note')}</p>
    </SettingsSection>
  );
}
import { UpdateSection } from '../UpdateSection';

export function SettingsDeveloperTab(_props: SettingsTabProps) {
  const t = useTranslation();
  return (
    <div className="qm-settings-tab" data-testid="settings-dev">
      <UpdateSection />
      <OpLogSection />
      <SettingsSection title={t('settings.links_label')} description={t('settings.links_desc')} testId="settings-links">
        <div className="qm-settings-row">
          {SITE_LINKS.map((l) => (
            <button
              key={l.url}
              type="button"
              data-testid={`settings-${l.label.slice('settings.'.length)}`}
              onClick={() => void opener.openUrl(l.url).catch((err: unknown) => console.error('[settings] link not opened:', err))}
            >
              <ExternalLink size={14} aria-hidden />
              {t(l.label)}
            </button>
          ))}
        </div>
      </SettingsSection>
    </div>
  );
}
