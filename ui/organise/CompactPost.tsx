// The compact post window of one diary notebook: its start and hand-over with the main
// window, the post box with its checks and failed items, the timeline, calendar, labels and
// stats views, the write-only post mode of a locked encrypted notebook, the refresh after
// outside changes and the close.

import { useEffect, useMemo, useRef, useState } from 'react';
import { CalendarDays, List, Lock, Search, Tag, BarChart3, X, RotateCcw, FolderOpen, UserRound } from 'lucide-react';
import { listenBackend } from '../client/events';
import { unregisterNotebookKey } from '../client/commands';
import { registerPreserveHoldWaiter, sessionNow, sessionTimers, startPreserveHoldListener } from '../client/sessions';
import { dialogs, events, fs, windows } from '../client/shell';
import { getMimeType, normalizePath } from '../client/helpers';
import { bytesToBase64 } from '../storage/resources';
import { subscribeVaultPrefs } from '../client/vaultPrefs';
import { MAIN_ONLY_PORTS, plugFramePorts, portsNotInWindow, registerPortCheck } from '../frame/framePorts';
import { listPortsCheck, plugListPorts, subWindowListPorts } from './listPorts';
import { plugVaultLoadPorts, vaultLoadPortsCheck } from '../vault/loadPorts';
import { subWindowVaultPorts } from '../vault/windowVaultPorts';
import { indexFramePorts } from '../frame/ports';
import { waitEncryptedResourceWrites } from '../storage/resourceList';
import { ErrorBanner } from '../frame/ErrorBanner';
import { UpdateRequestButton } from '../features/UpdateBanners';
import { useTranslation } from '../frame/i18n/useTranslation';
import { translate } from '../frame/i18n/translator';
import { getWindowStore, useAppStore, type AppStore } from '../frame/store';
import { onWindowEvent, sendWindowEvent } from '../frame/windowEvents';
import type { WindowIdentity } from '../frame/windowKind';
import { UnlockDialog, type UnlockDialogPorts } from '../vault/UnlockDialog';
import { unlockWithPassword, unlockWithRecoveryKey } from '../vault/unlock';
import type { Notebook } from '../vault/registry';
import { CoalescedRequest, DeferredRefresh } from './compactRefresh';
import { entryOps } from './diaryEntryOps';
import { useCalendarModel, useDiaryBodies, useDiaryDay, useDiaryEntries, useDiarySearch, useDrawnCards, useEntryDetail } from './diaryHooks';
import { calendarRowDate, calendarRowLabels, dayOrder, isAcceptedDiaryImage, diaryCounts, entryDateScheduledAt, filterEntries, labelCounts, postDateScheduledAt, type DiaryEntry } from './diaryModel';
import { DATE_AFTER_POST_FAILED, DiaryPostError, postToDiary, type PostSource, type StagedImage } from './diaryPost';
import { EMPTY_POST, EntryCard, EntryDetail, ImageOverlay, MonthCalendar, PostBox, calendarItems, type EntryActions, type PostBoxValue } from './DiaryParts';
import { showDiaryFailure, useDiaryLabels } from './DiaryView';
import { findNotebook, isEncryptedNotebook } from './paging';

export const ENCRYPTED_AFTER_MS = 800;

const clock = { ...sessionTimers, now: sessionNow };

export type PostItemStatus = 'encrypting' | 'encrypted' | 'failed';

export interface PostItem {
  id: string;
  text: string;
  time: string;
  status: PostItemStatus;
  images: StagedImage[];
  labelIds: string[];
  scheduledAt: string | null;
  /** The post box date the item was made with, for a retry. */
  date: string;
  /** Why a failed item failed: the message's key, and the error behind it if any. */
  reason?: string;
}

type View = 'timeline' | 'calendar' | 'labels' | 'stats';

const jaTime = (ms: number) => new Date(ms).toLocaleTimeString('ja-JP', { hour: '2-digit', minute: '2-digit' });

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

export const AVATAR_KEY = 'compact_avatar_data_url';

function readAvatar(): string | null {
  try {
    return localStorage.getItem(AVATAR_KEY);
  } catch {
    return null;
  }
}

/** An image picked as the avatar of every compact window, kept as a data URL. */
async function pickAvatar(): Promise<string | null> {
  const picked = await dialogs.open({ multiple: false }).catch(() => null);
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path || !isAcceptedDiaryImage(path)) return null;
  const url = `data:${getMimeType(path)};base64,${bytesToBase64(await fs.readFile(path))}`;
  try {
    localStorage.setItem(AVATAR_KEY, url);
  } catch {
    // without storage the avatar shows in this window only
  }
  return url;
}

/** Releases a notebook key this window registered but its store does not hold. */
function dropUnheldKey(store: AppStore, notebookId: string): Promise<void> {
  if (store.getState().isNotebookUnlocked(notebookId)) return Promise.resolve();
  return unregisterNotebookKey({ notebookId }).then(
    () => undefined,
    () => undefined,
  );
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
  const [busy, setBusy] = useState(false);
  const [items, setItems] = useState<PostItem[]>([]);
  const [avatar, setAvatar] = useState<string | null>(readAvatar);
  const sentinel = useRef<HTMLDivElement>(null);
  const posting = useRef<Promise<unknown> | null>(null);
  const state = useRef({ busy, post });
  state.current = { busy, post };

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
  const ops = useMemo(() => entryOps(store, 'compact', { now: () => Date.now(), noteUpdated: (ref) => void sendWindowEvent('compact-note-updated', ref).catch(() => undefined) }), [store]);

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

  // Start: the vault and this notebook, then "compact-ready"; the key hand-over and the window's listeners.
  useEffect(() => {
    let gone = false;
    const releases: Promise<() => void>[] = [];
    const s = () => store.getState();
    releases.push(onWindowEvent('vault-key-ready', () => void s().unlockNotebookForCompactWindow(s().selectedNotebookId ?? q.notebookId)));
    releases.push(
      listenBackend('external-notes-db-changed', (p) => {
        if (p?.notebookId !== q.notebookId) return;
        markStale(store, q.notebookId);
        outside.changed();
      }),
    );
    releases.push(events.onCloseRequested(() => void closeWindow()));
    // The main window's choice of notebook reaches this window through the shared preferences.
    const offPrefs = subscribeVaultPrefs((prefs) => {
      const chosen = (prefs as { lastActiveNotebookId?: unknown }).lastActiveNotebookId;
      if (typeof chosen === 'string' && chosen !== '' && chosen !== s().selectedNotebookId) store.setState({ selectedNotebookId: chosen });
    });
    registerPreserveHoldWaiter((path) => {
      const own = findNotebook(store, q.notebookId);
      return own && normalizePath(own.path) === normalizePath(path) ? (posting.current ?? undefined) : undefined;
    });
    void startPreserveHoldListener().catch((err: unknown) => console.error('[compact] hold listener not started:', err));
    // Every frame port of a compact window, in one call; the main window's own are answered as absent.
    plugFramePorts({
      saveCurrentNote: async () => {
        s().flushPendingNoteUpdates();
        await posting.current?.catch(() => undefined);
        await dropUnheldKey(store, q.notebookId);
      },
      hasUnsavedEdits: async () => state.current.busy,
      // A post is written whole or not at all: nothing is left to rescue, and no draft is held.
      rescueCurrentBody: async () => [],
      commitSourceDraft: async () => undefined,
      keyRevoked: () => false,
      selectedNote: () => ({ noteId: null, notebookId: q.notebookId }),
      waitEncryptedResourceWrites: async (ms) => {
        const own = findNotebook(store, q.notebookId);
        if (own) await waitEncryptedResourceWrites(own.path, ms);
      },
      // The search key opens the timeline's search, except while typing in a field.
      focusInEditor: () => typingInField(document.activeElement),
      openNoteSearch: () => {
        setSearchOpen(true);
        setView('timeline');
      },
      ...indexFramePorts,
      ...portsNotInWindow('compact', MAIN_ONLY_PORTS),
    });
    plugListPorts(subWindowListPorts('compact'));
    registerPortCheck('list', listPortsCheck);
    plugVaultLoadPorts(subWindowVaultPorts('compact'));
    registerPortCheck('vault', vaultLoadPortsCheck);
    void (async () => {
      try {
        if (!s().isLoaded) await s().initVaultForWindow(null, q.notebookId);
        if (gone) return;
        await s().selectNotebook(q.notebookId);
        setReady(true);
        await sendWindowEvent('compact-ready', { notebookId: q.notebookId });
      } catch (err) {
        console.error('[compact] start failed:', err);
      }
    })();
    return () => {
      gone = true;
      offPrefs();
      registerPreserveHoldWaiter(null);
      for (const r of releases) void r.then((release) => release()).catch(() => undefined);
    };
    // The start runs once per window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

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
      const ok = await dialogs.ask(translate(store.getState().appLanguage, 'compact.close_confirm'), { title: 'Quillmar' }).catch(() => false);
      if (!ok) return;
    }
    const s = store.getState();
    await s.rescueUnsavedAttempts().catch(() => undefined);
    s.flushPendingNoteUpdates();
    setPostMode(false);
    await dropUnheldKey(store, q.notebookId);
    await windows.destroy().catch(() => undefined);
  }

  function failed(item: PostItem, key: string, cause?: unknown) {
    const reason = failureReason(key, cause);
    console.warn('[compact] post failed:', reason);
    setItems((list) => [...list.filter((x) => x.id !== item.id), { ...item, status: 'failed', reason }]);
    showDiaryFailure(translate(store.getState().appLanguage, key));
  }

  async function submit(v: PostBoxValue, retryOf?: PostItem): Promise<void> {
    const text = v.text.trim();
    if (text === '' && v.images.length === 0) return;
    if (state.current.busy && !postMode) return;
    const at = Date.now();
    const item: PostItem = retryOf ?? { id: `posted-${at}`, text, time: jaTime(at), status: 'encrypting', images: v.images, labelIds: v.labelIds, scheduledAt: v.date ? postDateScheduledAt(v.date) : null, date: v.date };
    const s = store.getState();
    // The checks, in order.
    if (s.selectedNotebookId !== q.notebookId) return failed(item, 'compact.post_notebook_mismatch');
    if (!nb) return failed(item, 'compact.post_failed');
    if (isEncryptedNotebook(nb) && !s.isNotebookUnlocked(nb.id) && !postMode) return failed(item, 'compact.post_needs_unlock');
    s.flushPendingNoteUpdates();
    const source: PostSource = postMode ? { kind: 'postMode', windowNotebookId: q.notebookId } : { kind: 'compact', windowNotebookId: q.notebookId };
    setItems((list) => (postMode ? [...list.filter((x) => x.id !== item.id), { ...item, status: 'encrypting' }] : list.filter((x) => x.id !== item.id)));
    if (!retryOf) setPost((cur) => ({ ...EMPTY_POST, text: cur.text === v.text ? '' : cur.text }));
    setBusy(true);
    const run = postToDiary(store, nb.id, { text: item.text, images: item.images, labelIds: postMode ? [] : item.labelIds, scheduledAt: item.scheduledAt, theme: q.theme }, source);
    posting.current = run;
    try {
      const made = await run;
      // The main window reads the post in on this notice; without it, it shows the post only
      // after its next refresh of the notebook, so the person is told.
      await sendWindowEvent('compact-note-created', { notebookId: nb.id, noteId: made.noteId }).catch((err: unknown) => {
        console.warn('[compact] the main window was not told of the post:', err);
        showDiaryFailure(translate(store.getState().appLanguage, 'compact.post_not_told'));
      });
      if (made.dateFailed && postMode) store.getState().setError(DATE_AFTER_POST_FAILED);
      if (postMode) {
        sessionTimers.setTimeout(() => {
          setItems((list) => list.map((x) => (x.id === item.id ? { ...x, status: 'encrypted', images: [] } : x)));
          for (const img of item.images) if (img.previewUrl) URL.revokeObjectURL(img.previewUrl);
        }, ENCRYPTED_AFTER_MS);
      } else {
        calendar.addRow({
          id: made.noteId,
          createdAtMs: at,
          scheduledAt: item.scheduledAt,
          preview: item.text,
          memberFolioIds: item.labelIds,
          labelIds: [],
          diaryPinnedAt: null,
          thumbnailSrc: made.thumbnail?.src ?? null,
          thumbnailResourceId: made.thumbnail?.resourceId ?? null,
        });
      }
    } catch (err) {
      failed(item, (err as { key?: string }).key ?? 'compact.post_failed', err instanceof DiaryPostError ? (err.cause ?? null) : err);
    } finally {
      if (posting.current === run) posting.current = null;
      setBusy(false);
    }
  }

  const counts = diaryCounts(calendar.model, entries, ym.year, ym.month);
  const pool = found.ids ? entries.filter((e) => found.ids!.has(e.noteId)) : entries;
  const filtered = filterEntries(pool, { search, day: search.trim() === '' ? day : null, tab: label ? 'labels' : 'all', label });
  const shown = day && search.trim() === '' ? dayOrder(filtered) : filtered;
  const drawn = useDrawnCards(store, sentinel, shown.length, entries.length);
  const calItems = calendarItems(
    calendar.model ? calendar.model.entries.map((r) => ({ date: calendarRowDate(r), text: r.preview, labelIds: calendarRowLabels(r) })) : entries.map((e) => ({ date: e.date, text: e.text, labelIds: e.labelIds })),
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
        <button type="button" data-testid="entry-open-resources" aria-label={t('compact.open_resources')} title={t('compact.open_resources')} onClick={() => void sendWindowEvent('navigate-to-note-resource', ref).catch(() => undefined)}>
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
    <button type="button" role="tab" data-testid={`compact-view-${id}`} aria-selected={view === id} aria-label={t(`compact.view_${id}`)} title={t(`compact.view_${id}`)} onClick={() => setView(id)}>
      {icon}
    </button>
  );
  const encryptedExt = (nb as { encryption?: { file_extension?: string } } | null)?.encryption?.file_extension;
  const failedItems = items.filter((x) => x.status === 'failed');

  return (
    <div className="qm-compact" data-testid="compact-post" data-ready={ready && loaded ? 'true' : 'false'} data-post-mode={postMode ? 'true' : 'false'} data-selected-notebook={selected ?? ''}>
      <header className="qm-subwindow-bar">
        <span className="qm-grow qm-drag" data-testid="compact-title" onMouseDown={(e) => e.button === 0 && e.detail === 1 && void windows.startDragging().catch(() => undefined)}>
          {nb?.name ?? q.notebookName}
        </span>
        <button type="button" className="qm-compact-avatar" data-testid="compact-avatar" aria-label={t('diary.change_avatar')} title={t('diary.change_avatar')} onClick={() => void pickAvatar().then((url) => url && setAvatar(url))}>
          {avatar ? <img src={avatar} alt="" /> : <UserRound size={16} aria-hidden />}
        </button>
        <button type="button" data-testid="compact-close" aria-label={t('common.close')} title={t('common.close')} onClick={() => void closeWindow()}>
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
          {unlockPorts(q.writeOnly ? 'vault' : 'read') && <UnlockDialog notebookName={nb!.name} ports={unlockPorts(q.writeOnly ? 'vault' : 'read')!} />}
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
              <button type="button" data-testid="compact-search-toggle" aria-label={t('compact.search_toggle')} title={t('compact.search_toggle')} aria-pressed={searchOpen} onClick={() => setSearchOpen(!searchOpen)}>
                <Search size={16} aria-hidden />
              </button>
            </nav>
          )}
          {searchOpen && !postMode && (
            <input className="qm-diary-search" data-testid="compact-search" type="search" aria-label={t('diary.search_placeholder')} placeholder={t('diary.search_placeholder')} value={search} autoFocus onChange={(e) => setSearch(e.target.value)} />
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
                  {item.time} · {item.status === 'failed' ? t('diary.failed_items') : t(item.status === 'encrypting' ? 'diary.encrypting' : 'diary.encrypted')}
                </span>
                <span className="qm-diary-entry-text">{item.text}</span>
                {item.status === 'failed' && (
                  <span className="qm-diary-postbar">
                    <button type="button" data-testid="compact-retry" onClick={() => void submit(post, item)}>
                      <RotateCcw size={14} aria-hidden /> {t('compact.retry')}
                    </button>
                    <button type="button" data-testid="compact-dismiss" onClick={() => setItems((l) => l.filter((x) => x.id !== item.id))}>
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
                  <EntryDetail entry={detail.entry} avatar={avatar} labels={labels} reposted={reposts.has(detail.entry.id)} encryptedExt={encryptedExt} actions={actionsOf(detail.entry)} imageOpen={overlay !== null} onClose={detail.close} />
                ) : (
                  <>
                    {shown.length === 0 && <p className="qm-hint">{t(day ? 'compact.no_posts_day' : 'compact.no_posts')}</p>}
                    {shown.slice(0, drawn).map((e) => (
                      <EntryCard key={e.id} entry={e} avatar={avatar} labels={labels} reposted={reposts.has(e.id)} encryptedExt={encryptedExt} actions={actionsOf(e)} />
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
                    <button type="button" aria-pressed={label === l.id} onClick={() => (setLabel(label === l.id ? null : l.id), detail.close(), setView('timeline'))}>
                      <span className="qm-dot" style={{ background: l.color || '#6366f1' }} /> {l.name} ({labelCounts(calendar.model, entries).get(l.id) ?? 0})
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
      <span hidden data-testid="compact-lang">{lang}</span>
    </div>
  );
}

/** After an outside change: the loaded bodies of the notebook's notes are read again when next shown. */
function markStale(store: AppStore, notebookId: string): void {
  const s = store.getState();
  const notes = s.notes as { id: string; notebookId: string; content: string }[];
  if (!notes.some((n) => n.notebookId === notebookId && n.content !== '')) return;
  for (const n of notes) if (n.notebookId === notebookId && n.content !== '') void s.reloadNoteFromDb(n.id, { notNewer: 'keep' }).catch(() => undefined);
}

/** A failed post's reason as the window's log and its item tell it: the key, then the error behind it. */
export function failureReason(key: string, cause: unknown): string {
  if (cause === undefined || cause === null) return key;
  const text = cause instanceof Error ? `${cause.name}: ${cause.message}` : String(cause);
  return `${key} (${text})`;
}

/** Whether the focus is in a field being typed into. */
function typingInField(el: Element | null): boolean {
  return el instanceof HTMLElement && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
}
