// The compact post window of one diary notebook: its start and hand-over with the main
// window, the post box with its checks and failed items, the timeline, calendar, labels and
// stats views, the write-only post mode of a locked encrypted notebook, the refresh after
// outside changes and the close.

import { useEffect, useMemo, useRef, useState } from 'react';
import { CalendarDays, List, Lock, Search, Tag, BarChart3, X, RotateCcw, FolderOpen, UserRound } from 'lucide-react';
import { sessionNow, sessionTimers } from '../../client/sessions';
import { dialogs, windows } from '../../client/shell';
import { ErrorBanner } from '../../window/ErrorBanner';
import { UpdateRequestButton } from '../../features/UpdateBanners';
import { useTranslation } from '../../state/useTranslation';
import { translate } from '../../i18n/translator';
import { getWindowStore, useAppStore } from '../../state/store';
import { sendWindowEvent } from '../../window/windowEvents';
import type { WindowIdentity } from '../../window/windowKind';
import { UnlockDialog, type UnlockDialogPorts } from '../../vault/UnlockDialog';
import { unlockWithPassword, unlockWithRecoveryKey } from '../../vault/unlock';
import type { Notebook } from '../../vault/registry';
import { CoalescedRequest, DeferredRefresh } from '../../organise/compactRefresh';
import { entryOps } from '../../organise/diaryEntryOps';
import {
  useCalendarModel,
  useDiaryBodies,
  useDiaryDay,
  useDiaryEntries,
  useDiarySearch,
  useDrawnCards,
  useEntryDetail,
} from '../../organise/diaryHooks';
import {
  calendarRowDate,
  calendarRowLabels,
  dayOrder,
  diaryCounts,
  entryDateScheduledAt,
  filterEntries,
  labelCounts,
  type DiaryEntry,
} from '../../organise/diaryModel';
import { EMPTY_POST, ImageOverlay, MonthCalendar, PostBox, calendarItems, type PostBoxValue } from '../../organise/DiaryParts';
import { EntryCard, EntryDetail, type EntryActions } from '../../organise/DiaryEntryCard';
import { showDiaryFailure, useDiaryLabels } from '../../organise/diaryWindows';
import { isEncryptedNotebook } from '../../storage/paging';
import { pickAvatar, readAvatar } from '../../organise/compactAvatar';
import { dropUnheldKey, useCompactStart } from '../../organise/useCompactStart';
import { useCompactPosting } from '../../organise/useCompactPosting';

const clock = { ...sessionTimers, now: sessionNow };

type View = 'timeline' | 'calendar' | 'labels' | 'stats';

interface Query {
  notebookId: string;
  notebookName: string;
  theme: 'diary' | 'default';
  writeOnly: boolean;
}

function queryOf(me: WindowIdentity): Query {
  return {
    notebookId: me.query.get('notebookId') ?? '',
    notebookName: me.query.get('notebookName') ?? '',
    theme: me.query.get('theme') === 'diary' ? 'diary' : 'default',
    writeOnly: me.query.get('encrypted') === '1',
  };
}

export function CompactPost(props: { me: WindowIdentity }) {
  const store = getWindowStore();
  const t = useTranslation();
  const [q] = useState(() => queryOf(props.me));
  const lang = useAppStore((s) => s.appLanguage);
  const selected = useAppStore((s) => s.selectedNotebookId);
  const nb = useAppStore((s) => (s.notebooks as Notebook[]).find((n) => n.id === q.notebookId) ?? null);
  const unlocked = useAppStore((s) => s.unlockedKeys[q.notebookId] === true);
  const loaded = useAppStore((s) => s.isLoaded);
  const [ready, setReady] = useState(false);
  const [postMode, setPostMode] = useState(false);
  const [view, setView] = useState<View>('timeline');
  const now = new Date();
  const [ym, setYm] = useState({ year: now.getFullYear(), month: now.getMonth() });
  const [day, setDay] = useState<string | null>(null);
  const [label, setLabel] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [searchOpen, setSearchOpen] = useState(false);
  const [reposts, setReposts] = useState<Map<string, number>>(() => new Map());
  const [overlay, setOverlay] = useState<string | null>(null);
  const [post, setPost] = useState<PostBoxValue>(EMPTY_POST);
  const [avatar, setAvatar] = useState<string | null>(readAvatar);
  const sentinel = useRef<HTMLDivElement>(null);

  const encrypted = nb ? isEncryptedNotebook(nb) : false;
  const viewOnly = useAppStore((s) => s.readOnlyFutureVersionByNotebook[q.notebookId] !== undefined);
  const readable = !!nb && (!encrypted || unlocked) && !postMode;
  const labels = useDiaryLabels(q.notebookId);
  const { entries, notes } = useDiaryEntries(readable ? q.notebookId : null, 'compact', reposts);
  const calendar = useCalendarModel(store, q.notebookId, readable && ready);
  const found = useDiarySearch(store, readable ? q.notebookId : null, search);
  useDiaryDay(store, readable ? q.notebookId : null, search.trim() === '' ? day : null);
  useDiaryBodies(store, notes, entries, readable);
  const detail = useEntryDetail(entries);
  const closeDetail = detail.close;
  const ops = useMemo(
    () =>
      entryOps(store, 'compact', {
        now: () => Date.now(),
        noteUpdated: (ref) => void sendWindowEvent('compact-note-updated', ref).catch(() => undefined),
      }),
    [store],
  );

  const calendarRefresh = useMemo(() => new CoalescedRequest(clock, () => void calendar.refresh()), [calendar]);
  const outside = useMemo(
    () =>
      new DeferredRefresh(clock, () => {
        void store.getState().reloadFoliosForNotebook(q.notebookId);
        calendarRefresh.request();
      }),
    [store, q.notebookId, calendarRefresh],
  );
  useEffect(() => () => (outside.dispose(), calendarRefresh.dispose()), [outside, calendarRefresh]);

  const posts = useCompactPosting({ store, notebookId: q.notebookId, theme: q.theme, nb, postMode, calendar, setPost });
  const { busy, items, submit } = posts;
  const state = useRef({ busy, post });
  state.current = { busy, post };
  useCompactStart({
    store,
    notebookId: q.notebookId,
    outside,
    posting: posts.posting,
    busy: () => state.current.busy,
    onClose: closeWindow,
    onOpenSearch: () => {
      setSearchOpen(true);
      setView('timeline');
    },
    onReady: () => setReady(true),
  });

  // Another selected notebook clears the open state and returns to the current month.
  useEffect(() => {
    setDay(null);
    setSearch('');
    setLabel(null);
    closeDetail();
    const d = new Date();
    setYm({ year: d.getFullYear(), month: d.getMonth() });
  }, [selected, closeDetail]);

  useEffect(() => {
    if (!readable || !ready) return;
    store.getState().ensureDiaryTimelineInit(q.notebookId);
    // This window loads only its notebook's record: its labels (the notebook's folios) are read
    // here, once it can be read, so that a post shows its labels' names.
    void store.getState().reloadFoliosForNotebook(q.notebookId);
  }, [store, readable, ready, q.notebookId]);

  async function closeWindow(): Promise<void> {
    const { busy: running, post: box } = state.current;
    if (running || box.text.trim() !== '' || box.images.length > 0) {
      const ok = await dialogs
        .ask(translate(store.getState().appLanguage, 'compact.close_confirm'), { title: 'Quillmar' })
        .catch(() => false);
      if (!ok) return;
    }
    const s = store.getState();
    await s.rescueUnsavedAttempts().catch(() => undefined);
    s.flushPendingNoteUpdates();
    setPostMode(false);
    await dropUnheldKey(store, q.notebookId);
    await windows.destroy().catch(() => undefined);
  }

  const counts = diaryCounts(calendar.model, entries, ym.year, ym.month);
  const pool = found.ids ? entries.filter((e) => found.ids!.has(e.noteId)) : entries;
  const filtered = filterEntries(pool, { search, day: search.trim() === '' ? day : null, tab: label ? 'labels' : 'all', label });
  const shown = day && search.trim() === '' ? dayOrder(filtered) : filtered;
  const drawn = useDrawnCards(store, sentinel, shown.length, entries.length);
  const calItems = calendarItems(
    calendar.model
      ? calendar.model.entries.map((r) => ({ date: calendarRowDate(r), text: r.preview, labelIds: calendarRowLabels(r) }))
      : entries.map((e) => ({ date: e.date, text: e.text, labelIds: e.labelIds })),
    labels,
    (s) => s.split('\n')[0] || '…',
  );

  function actionsOf(e: DiaryEntry): EntryActions {
    const ref = { noteId: e.noteId, notebookId: q.notebookId };
    const s = store.getState();
    return {
      onComment: (text) => void ops.comment(e, text),
      onDeleteComment: (k) => void ops.deleteComment(e, k),
      onEdit: (text) => ops.edit(e, text).then((r) => (calendarRefresh.request(), r?.status === 'saved')),
      onDelete: () =>
        void ops.remove(e).then((r) => {
          if (r === 'folder') showDiaryFailure(t('diary.delete_failed_folder'));
          else if (detail.entry?.id === e.id) detail.close();
          calendarRefresh.request();
        }),
      onOpen: () => detail.open(e),
      onPin: () => void s.toggleDiaryPin(ref),
      onLike: () => void s.toggleNoteLike(e.noteId, q.notebookId),
      onBookmark: () => void s.toggleNoteBookmark(e.noteId, q.notebookId),
      onRepost: () =>
        setReposts((m) => {
          const next = new Map(m);
          if (next.has(e.id)) next.delete(e.id);
          else next.set(e.id, Date.now());
          return next;
        }),
      onCopy: () => void navigator.clipboard.writeText(e.text).catch(() => undefined),
      onSchedule: (date) => {
        const iso = date === null ? null : entryDateScheduledAt(date, e.createdAtMs);
        void s.setNoteDiaryScheduledAt(ref, iso).then((ok) => ok && calendar.patchRow(e.noteId, { scheduledAt: iso }));
      },
      onToggleLabel: (id) => void (e.labelIds.includes(id) ? ops.removeLabel(e, id) : ops.addLabel(e, id)),
      onImage: setOverlay,
      extra: (
        <button
          type="button"
          data-testid="entry-open-resources"
          aria-label={t('compact.open_resources')}
          title={t('compact.open_resources')}
          onClick={() => void sendWindowEvent('navigate-to-note-resource', ref).catch(() => undefined)}
        >
          <FolderOpen size={14} aria-hidden />
        </button>
      ),
    };
  }

  const needsUnlock = ready && !!nb && encrypted && !unlocked && !postMode;
  const unlockPorts = (mode: 'vault' | 'read'): UnlockDialogPorts | null => {
    const enc = nb?.encryption;
    if (!nb || !enc) return null;
    return {
      unlockWithPassword: (password) => unlockWithPassword(nb.id, nb.path, enc, password),
      unlockWithRecoveryKey: (key, o) => unlockWithRecoveryKey(nb.id, nb.path, enc, key, o),
      complete: () => {
        if (mode === 'vault') setPostMode(true);
        else void store.getState().unlockNotebookForCompactWindow(nb.id);
      },
      close: () => void closeWindow(),
    };
  };
  const viewButton = (id: View, icon: React.ReactNode) => (
    <button
      type="button"
      role="tab"
      data-testid={`compact-view-${id}`}
      aria-selected={view === id}
      aria-label={t(`compact.view_${id}`)}
      title={t(`compact.view_${id}`)}
      onClick={() => setView(id)}
    >
      {icon}
    </button>
  );
  const encryptedExt = (nb as { encryption?: { file_extension?: string } } | null)?.encryption?.file_extension;
  const failedItems = items.filter((x) => x.status === 'failed');

  return (
    <div
      className="qm-compact"
      data-testid="compact-post"
      data-ready={ready && loaded ? 'true' : 'false'}
      data-post-mode={postMode ? 'true' : 'false'}
      data-selected-notebook={selected ?? ''}
    >
      <header className="qm-subwindow-bar">
        <span
          className="qm-grow qm-drag"
          data-testid="compact-title"
          onMouseDown={(e) => e.button === 0 && e.detail === 1 && void windows.startDragging().catch(() => undefined)}
        >
          {nb?.name ?? q.notebookName}
        </span>
        <button
          type="button"
          className="qm-compact-avatar"
          data-testid="compact-avatar"
          aria-label={t('diary.change_avatar')}
          title={t('diary.change_avatar')}
          onClick={() => void pickAvatar().then((url) => url && setAvatar(url))}
        >
          {avatar ? <img src={avatar} alt="" /> : <UserRound size={16} aria-hidden />}
        </button>
        <button
          type="button"
          data-testid="compact-close"
          aria-label={t('common.close')}
          title={t('common.close')}
          onClick={() => void closeWindow()}
        >
          <X size={14} aria-hidden />
        </button>
      </header>
      <ErrorBanner isMain={false} />
      {needsUnlock ? (
        <div className="qm-compact-unlock" data-testid={q.writeOnly ? 'compact-unlock-vault' : 'compact-unlock-read'}>
          <Lock size={24} aria-hidden />
          <strong>{t(q.writeOnly ? 'diary.vault_mode' : 'diary.unlock')}</strong>
          <p className="qm-hint">{t(q.writeOnly ? 'diary.vault_mode_desc' : 'diary.unlock_desc')}</p>
          {q.writeOnly && <p className="qm-hint">{t('diary.vault_no_history')}</p>}
          {unlockPorts(q.writeOnly ? 'vault' : 'read') && (
            <UnlockDialog notebookName={nb!.name} ports={unlockPorts(q.writeOnly ? 'vault' : 'read')!} />
          )}
        </div>
      ) : (
        <>
          {postMode ? (
            <div className="qm-compact-banner" data-testid="compact-vault-banner">
              {t('compact.vault_mode_hint')}
            </div>
          ) : (
            <nav className="qm-compact-views" role="tablist">
              {viewButton('timeline', <List size={16} aria-hidden />)}
              {viewButton('calendar', <CalendarDays size={16} aria-hidden />)}
              {viewButton('labels', <Tag size={16} aria-hidden />)}
              {viewButton('stats', <BarChart3 size={16} aria-hidden />)}
              <span className="qm-grow" />
              <button
                type="button"
                data-testid="compact-search-toggle"
                aria-label={t('compact.search_toggle')}
                title={t('compact.search_toggle')}
                aria-pressed={searchOpen}
                onClick={() => setSearchOpen(!searchOpen)}
              >
                <Search size={16} aria-hidden />
              </button>
            </nav>
          )}
          {searchOpen && !postMode && (
            <input
              className="qm-diary-search"
              data-testid="compact-search"
              type="search"
              aria-label={t('diary.search_placeholder')}
              placeholder={t('diary.search_placeholder')}
              value={search}
              autoFocus
              onChange={(e) => setSearch(e.target.value)}
            />
          )}
          {(view === 'timeline' || postMode) && viewOnly && (
            <p className="qm-compact-banner" data-testid="compact-read-only">
              {t('error.notesDbReadOnlyFuture')} <UpdateRequestButton />
            </p>
          )}
          {(view === 'timeline' || postMode) && !viewOnly && (
            <PostBox
              value={post}
              onChange={setPost}
              onPost={() => void submit(post)}
              busy={busy && !postMode}
              labels={labels}
              allowLabels={!postMode}
              onTyping={() => {
                outside.typed();
                store.getState().setInputActivity();
              }}
              prefixes={{ pick: 'diary_pick', paste: 'diary_paste' }}
            />
          )}
          <div className="qm-compact-body" data-testid="compact-body">
            {(postMode ? items : failedItems).map((item) => (
              <div key={item.id} className="qm-compact-item" data-testid="compact-item" data-status={item.status} data-reason={item.reason}>
                <span className="qm-hint">
                  {item.time} ·{' '}
                  {item.status === 'failed'
                    ? t('diary.failed_items')
                    : t(item.status === 'encrypting' ? 'diary.encrypting' : 'diary.encrypted')}
                </span>
                <span className="qm-diary-entry-text">{item.text}</span>
                {item.status === 'failed' && (
                  <span className="qm-diary-postbar">
                    <button type="button" data-testid="compact-retry" onClick={() => void submit(post, item)}>
                      <RotateCcw size={14} aria-hidden /> {t('compact.retry')}
                    </button>
                    <button type="button" data-testid="compact-dismiss" onClick={() => posts.dismiss(item)}>
                      <X size={14} aria-hidden /> {t('compact.dismiss')}
                    </button>
                  </span>
                )}
              </div>
            ))}
            {!postMode && view === 'timeline' && (
              <>
                {(day || label) && (
                  <div className="qm-diary-daychip" data-testid="compact-filter">
                    {t('compact.filter_active')} {day ?? labels.find((l) => l.id === label)?.name}
                    <button type="button" data-testid="compact-filter-clear" onClick={() => (setDay(null), setLabel(null))}>
                      {t('compact.filter_clear')}
                    </button>
                  </div>
                )}
                {detail.entry ? (
                  <EntryDetail
                    entry={detail.entry}
                    avatar={avatar}
                    labels={labels}
                    reposted={reposts.has(detail.entry.id)}
                    encryptedExt={encryptedExt}
                    actions={actionsOf(detail.entry)}
                    imageOpen={overlay !== null}
                    onClose={detail.close}
                  />
                ) : (
                  <>
                    {shown.length === 0 && <p className="qm-hint">{t(day ? 'compact.no_posts_day' : 'compact.no_posts')}</p>}
                    {shown.slice(0, drawn).map((e) => (
                      <EntryCard
                        key={e.id}
                        entry={e}
                        avatar={avatar}
                        labels={labels}
                        reposted={reposts.has(e.id)}
                        encryptedExt={encryptedExt}
                        actions={actionsOf(e)}
                      />
                    ))}
                  </>
                )}
                <div ref={sentinel} data-testid="compact-more" aria-hidden />
              </>
            )}
            {!postMode && view === 'calendar' && (
              <MonthCalendar
                year={ym.year}
                month={ym.month}
                items={calItems}
                perDay={2}
                selected={day}
                onSelect={(key) => (setDay(key), setSearch(''), detail.close(), setView('timeline'))}
                onMonth={(d) => setYm((c) => ({ year: c.year + Math.floor((c.month + d) / 12), month: (((c.month + d) % 12) + 12) % 12 }))}
              />
            )}
            {!postMode && view === 'labels' && (
              <ul className="qm-diary-labels" data-testid="compact-labels">
                {labels.length === 0 && <li className="qm-hint">{t('compact.no_labels')}</li>}
                {labels.map((l) => (
                  <li key={l.id}>
                    <button
                      type="button"
                      aria-pressed={label === l.id}
                      onClick={() => (setLabel(label === l.id ? null : l.id), detail.close(), setView('timeline'))}
                    >
                      <span className="qm-dot" style={{ background: l.color || '#6366f1' }} /> {l.name} (
                      {labelCounts(calendar.model, entries).get(l.id) ?? 0})
                    </button>
                  </li>
                ))}
              </ul>
            )}
            {!postMode && view === 'stats' && (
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
            )}
          </div>
        </>
      )}
      {overlay && <ImageOverlay url={overlay} onClose={() => setOverlay(null)} />}
      <span hidden data-testid="compact-lang">
        {lang}
      </span>
    </div>
  );
}
