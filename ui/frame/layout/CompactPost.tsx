// The compact post window of one diary notebook: its start and hand-over with the main
// window, the post box with its checks and failed items, the timeline, calendar, labels and
// stats views, the write-only post mode of a locked encrypted notebook, the refresh after
// outside changes and the close.

import { useEffect, useMemo, useRef, useState } from 'react';
import { X, UserRound } from 'lucide-react';
import { sessionNow, sessionTimers } from '../../client/sessions';
import { windows } from '../../client/shell';
import { pageDialogs } from '../../controls/PageQuestions';
import { ErrorBanner } from '../../window/ErrorBanner';
import { UpdateRequestButton } from '../../features/UpdateBanners';
import { useTranslation } from '../../state/useTranslation';
import { translate } from '../../i18n/translator';
import { getWindowStore, useAppStore } from '../../state/store';
import { sendWindowEvent } from '../../window/windowEvents';
import type { WindowIdentity } from '../../window/windowKind';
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
  filterEntries,
  labelCounts,
  type DiaryEntry,
} from '../../organise/diaryModel';
import { EMPTY_POST, ImageOverlay, MonthCalendar, PostBox, calendarItems, type PostBoxValue } from '../../organise/DiaryParts';
import { EntryCard, EntryDetail } from '../../organise/DiaryEntryCard';
import { useDiaryLabels } from '../../organise/diaryWindows';
import { isEncryptedNotebook } from '../../storage/paging';
import { pickAvatar, readAvatar } from '../../organise/compactAvatar';
import { dropUnheldKey, useCompactStart } from '../../organise/useCompactStart';
import { CompactUnlock } from './CompactUnlock';
import { compactEntryActions } from './compactEntryActions';
import { CompactItems, CompactLabels, CompactStats, CompactViewTabs, type CompactView } from './CompactViews';
import { useCompactPosting } from '../../organise/useCompactPosting';

const clock = { ...sessionTimers, now: sessionNow };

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
  const [view, setView] = useState<CompactView>('timeline');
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
      const ok = await pageDialogs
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

  const entryContext = { store, notebookId: q.notebookId, ops, detail, calendar, calendarRefresh, setReposts, setOverlay, t };
  const actionsOf = (e: DiaryEntry) => compactEntryActions(e, entryContext);

  const needsUnlock = ready && !!nb && encrypted && !unlocked && !postMode;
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
        <CompactUnlock nb={nb!} writeOnly={q.writeOnly} onPostMode={() => setPostMode(true)} onClose={() => void closeWindow()} />
      ) : (
        <>
          {postMode ? (
            <div className="qm-compact-banner" data-testid="compact-vault-banner">
              {t('compact.vault_mode_hint')}
            </div>
          ) : (
            <CompactViewTabs view={view} onView={setView} searchOpen={searchOpen} onSearch={() => setSearchOpen(!searchOpen)} />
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
            <CompactItems items={postMode ? items : failedItems} onRetry={(item) => void submit(post, item)} onDismiss={posts.dismiss} />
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
              <CompactLabels
                labels={labels}
                counts={labelCounts(calendar.model, entries)}
                chosen={label}
                onChoose={(id) => (setLabel(label === id ? null : id), detail.close(), setView('timeline'))}
              />
            )}
            {!postMode && view === 'stats' && <CompactStats counts={counts} />}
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
