// The main window's diary view, in place of the note list and editor for a diary notebook:
// the timeline with its tabs, day filter, multi-selection and post box, and beside it the
// search, the month calendar, the labels and the stats.

import { useEffect, useMemo, useRef, useState } from 'react';
import { CheckSquare, Search, Trash2, X } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { translate } from '../i18n/translator';
import { useAppStore, type AppStore } from '../state/store';
import { saveWindowOf } from '../storage/save';
import { timelineOf } from './diaryActions';
import { checkLabelTargets, entryOps, type EntryOps } from './diaryEntryOps';
import {
  useCalendarModel,
  useDiaryBodies,
  useDiaryDay,
  useDiaryEntries,
  useDiarySearch,
  useDrawnCards,
  useEntryDetail,
} from './diaryHooks';
import { onCompactNoteWritten } from './diaryMain';
import {
  calendarRowDate,
  calendarRowLabels,
  dayOrder,
  deriveEntries,
  diaryCounts,
  entryDateScheduledAt,
  filterEntries,
  labelCounts,
  localIsoString,
  postDateScheduledAt,
  splitBlocks,
  type DiaryEntry,
  type DiaryTab,
} from './diaryModel';
import { postToDiary } from './diaryPost';
import { EMPTY_POST, ImageOverlay, MonthCalendar, PostBox, calendarItems, type PostBoxValue } from './DiaryParts';
import { EntryCard, EntryDetail, type EntryActions } from './DiaryEntryCard';
import { isoFromMs, type NoteEntry } from '../state/noteEntry';
import { isEncryptedNotebook, type ListNotebook } from '../storage/paging';
import { copyNoteLink, showDiaryFailure, useDiaryLabels } from './diaryWindows';
import { DiaryLabelManager } from './DiaryLabelManager';

const firstLine = (s: string) => s.split('\n')[0] ?? '';

export function DiaryView(props: { store: AppStore; notebook: ListNotebook; onOpenEditor(noteId: string): void }) {
  const { store, notebook: nb } = props;
  const t = useTranslation();
  const lang = useAppStore((s) => s.appLanguage);
  const notebooks = useAppStore((s) => s.notebooks as ListNotebook[]);
  const unlocked = useAppStore((s) => s.unlockedKeys);
  const reloading = useAppStore((s) => s.unlockReloadingNotebookIds[nb.id] === true);
  const timeline = useAppStore((s) => timelineOf(s));
  const viewOnly = saveWindowOf(store).isViewOnly(nb.id);
  const [tab, setTab] = useState<DiaryTab>('all');
  const [label, setLabel] = useState<string | null>(null);
  const [multi, setMulti] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  const lastClicked = useRef<string | null>(null);
  const [day, setDay] = useState<string | null>(null);
  const now = new Date();
  const [ym, setYm] = useState({ year: now.getFullYear(), month: now.getMonth() });
  const [search, setSearch] = useState('');
  const [reposts, setReposts] = useState<Map<string, number>>(() => new Map());
  const [overlay, setOverlay] = useState<string | null>(null);
  const [post, setPost] = useState<PostBoxValue>(EMPTY_POST);
  const [busy, setBusy] = useState(false);
  const labels = useDiaryLabels(nb.id);
  const ops: EntryOps = useMemo(() => entryOps(store, 'main', { now: () => Date.now() }), [store]);
  const { entries, notes } = useDiaryEntries(nb.id, 'main', reposts);
  const calendar = useCalendarModel(store, nb.id, true);
  // Notes written behind the view (an import, a refresh after changes from outside) reach the calendar too.
  const externalChange = useAppStore((s) => s.externalNotesDbChangeNonce);
  const refreshCalendarRef = useRef(calendar.refresh);
  refreshCalendarRef.current = calendar.refresh;
  useEffect(() => {
    if (externalChange > 0) void refreshCalendarRef.current();
  }, [externalChange]);
  useEffect(() => onCompactNoteWritten((id) => id === nb.id && void refreshCalendarRef.current()), [nb.id]);
  const found = useDiarySearch(store, nb.id, search);
  useDiaryDay(store, nb.id, search.trim() === '' ? day : null);
  useDiaryBodies(store, notes, entries, true);
  const sentinel = useRef<HTMLDivElement>(null);
  useEffect(() => store.getState().ensureDiaryTimelineInit(nb.id), [store, nb.id]);

  // Notes known only from the calendar follow the loaded ones until the notebook is loaded.
  const calendarOnly = useMemo(() => {
    const m = calendar.model;
    if (!m || (timeline && timeline.notebookId === nb.id && !timeline.hasMore)) return [];
    const loaded = new Set(notes.map((n) => n.id));
    return m.entries
      .filter((r) => !loaded.has(r.id))
      .sort((a, b) => b.createdAtMs - a.createdAtMs)
      .flatMap((r) =>
        deriveEntries(
          {
            id: r.id,
            notebookId: nb.id,
            content: '',
            title: '',
            preview: r.preview,
            createdAt: isoFromMs(r.createdAtMs),
            scheduledAt: r.scheduledAt,
            memberFolioIds: r.memberFolioIds,
            labelIds: r.labelIds,
            thumbnailSrc: r.thumbnailSrc ?? undefined,
            isEncrypted: isEncryptedNotebook(nb),
          },
          { window: 'main' },
        ),
      );
  }, [calendar.model, notes, timeline, nb]);

  const all = useMemo(() => [...entries, ...calendarOnly], [entries, calendarOnly]);
  const detail = useEntryDetail(all);
  const closeDetail = detail.close;
  // Another notebook: back to a plain timeline of the current month.
  useEffect(() => {
    setDay(null);
    setSearch('');
    setLabel(null);
    closeDetail();
    setChosen([]);
    setReposts(new Map());
  }, [nb.id, closeDetail]);
  const shown = useMemo(() => {
    const pool = found.ids ? all.filter((e) => found.ids!.has(e.noteId)) : all;
    const list = filterEntries(pool, { search, day: search.trim() === '' ? day : null, tab, label });
    return day && search.trim() === '' ? dayOrder(list) : list;
  }, [all, found.ids, search, day, tab, label]);
  // The cards drawn grow with the scrolling, so that a long notebook never draws all at once.
  const drawn = useDrawnCards(store, sentinel, shown.length, entries.length);
  const counts = diaryCounts(calendar.model, entries, ym.year, ym.month);
  const items = useMemo(
    () =>
      calendarItems(
        calendar.model
          ? calendar.model.entries.map((r) => ({ date: calendarRowDate(r), text: r.preview, labelIds: calendarRowLabels(r) }))
          : entries.map((e) => ({ date: e.date, text: e.text, labelIds: e.labelIds })),
        labels,
        firstLine,
      ),
    [calendar.model, entries, labels],
  );

  const refreshCalendar = () => void calendar.reload();
  const run = async (work: () => Promise<unknown>) => {
    await work();
    refreshCalendar();
  };
  const deleteEntries = async (list: readonly DiaryEntry[]) => {
    let folder = false;
    // Later blocks first: removing a block renumbers the ones after it in its note.
    for (const e of [...list].sort((a, b) => b.block - a.block)) if ((await ops.remove(e)) === 'folder') folder = true;
    if (folder) showDiaryFailure(t('diary.delete_failed_folder'));
    setChosen([]);
    refreshCalendar();
  };
  const noteOf = (e: DiaryEntry) => notes.find((n) => n.id === e.noteId);

  async function doPost() {
    const v = post;
    const text = v.text.trim();
    if (busy || (text === '' && v.images.length === 0)) return;
    if (viewOnly) return showDiaryFailure(t('error.notesDbReadOnlyFuture'));
    if (reloading) return;
    setBusy(true);
    try {
      await postToDiary(
        store,
        nb.id,
        { text, images: v.images, labelIds: v.labelIds, scheduledAt: v.date ? postDateScheduledAt(v.date) : null },
        { kind: 'main' },
      );
      setPost((cur) => ({
        text: cur.text === v.text ? '' : cur.text,
        images: cur.images.filter((i) => !v.images.includes(i)),
        labelIds: [],
        date: '',
      }));
      refreshCalendar();
    } catch (err) {
      showDiaryFailure(translate(lang, (err as { key?: string }).key ?? 'compact.post_failed'));
    } finally {
      setBusy(false);
    }
  }

  const moveTargets = notebooks.filter((n) => n.id !== nb.id && (!isEncryptedNotebook(n) || unlocked[n.id] !== undefined));
  const moveHint = (target: ListNotebook) => {
    const from = isEncryptedNotebook(nb);
    const to = isEncryptedNotebook(target);
    return from && to ? t('diary.move_reencrypt') : !from && to ? t('diary.move_encrypt') : from && !to ? t('diary.move_decrypt') : '';
  };

  function actionsOf(e: DiaryEntry): EntryActions {
    const note = noteOf(e);
    const ref = { noteId: e.noteId, notebookId: nb.id };
    const s = store.getState();
    const fullEditor =
      e.block === 0 && note && note.content !== '' && splitBlocks(note.content).blocks.length === 1 && e.comments.length === 0;
    if (viewOnly)
      return {
        onImage: setOverlay,
        onOpen: () => detail.open(e),
        onCopy: () => void navigator.clipboard.writeText(e.text).catch(() => undefined),
      };
    return {
      onComment: (text) => void run(() => ops.comment(e, text)),
      onDeleteComment: (k) => void ops.deleteComment(e, k),
      onEdit: fullEditor ? undefined : (text) => ops.edit(e, text).then((r) => (refreshCalendar(), r?.status === 'saved')),
      onDelete: () => void deleteEntries([e]).then(() => detail.entry?.id === e.id && detail.close()),
      onPin: () => void run(() => s.toggleDiaryPin(ref)),
      onLike: () => void s.toggleNoteLike(e.noteId, nb.id),
      onBookmark: () => void s.toggleNoteBookmark(e.noteId, nb.id),
      onRepost: () =>
        setReposts((m) => {
          const next = new Map(m);
          if (next.has(e.id)) next.delete(e.id);
          else next.set(e.id, Date.now());
          return next;
        }),
      onCopy: () => void navigator.clipboard.writeText(e.text).catch(() => undefined),
      onCopyLink: note ? () => void copyNoteLink(nb, note, t('notelist.untitled')) : undefined,
      onSchedule: (date) =>
        void run(() => s.setNoteDiaryScheduledAt(ref, date === null ? null : entryDateScheduledAt(date, e.createdAtMs))),
      onCreatedAt:
        e.block === 0
          ? (local) => void run(() => s.updateNoteDates(e.noteId, nb.id, { createdAtIso: localIsoString(new Date(local).getTime()) }))
          : undefined,
      onToggleLabel: (id) => void run(() => (e.labelIds.includes(id) ? ops.removeLabel(e, id) : ops.addLabel(e, id))),
      onOpen: fullEditor ? () => props.onOpenEditor(e.noteId) : () => detail.open(e),
      onImage: setOverlay,
      extra:
        moveTargets.length > 0 ? (
          <select
            data-testid="entry-move"
            aria-label={t('diary.move_to_notebook')}
            title={t('diary.move_to_notebook')}
            value=""
            onChange={(x) => x.target.value && void run(() => s.moveNoteToNotebook(e.noteId, x.target.value))}
          >
            <option value="">{t('diary.move_to_notebook')}</option>
            {moveTargets.map((n) => (
              <option key={n.id} value={n.id} title={moveHint(n)}>
                {n.name ?? n.id} {moveHint(n) && `(${moveHint(n)})`}
              </option>
            ))}
          </select>
        ) : null,
    };
  }

  const onCardClick = (e: DiaryEntry) => (x: React.MouseEvent) => {
    if (!multi) return;
    if (x.shiftKey && lastClicked.current) {
      const ids = shown.map((s) => s.id);
      const [a, b] = [ids.indexOf(lastClicked.current), ids.indexOf(e.id)].sort((p, q) => p - q);
      if (a >= 0) setChosen((c) => [...new Set([...c, ...ids.slice(a, b + 1)])]);
    } else setChosen((c) => (c.includes(e.id) ? c.filter((x2) => x2 !== e.id) : [...c, e.id]));
    lastClicked.current = e.id;
  };
  const bulkLabel = async (folioId: string, add: boolean) => {
    const problem = checkLabelTargets(store.getState().notes as NoteEntry[], chosen);
    if (problem) return store.getState().setError(problem);
    for (const id of chosen) {
      const e = all.find((x) => x.id === id);
      if (e) await (add ? ops.addLabel(e, folioId) : ops.removeLabel(e, folioId));
    }
    refreshCalendar();
  };

  const detailEntry = detail.entry;
  const counted = labelCounts(calendar.model, entries);

  return (
    <div className="qm-diary" data-testid="diary-view" data-notebook-id={nb.id}>
      <section className="qm-diary-timeline">
        <div className="qm-diary-tabs" role="tablist">
          {(['all', 'photos', 'liked', 'labels'] as const).map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              data-testid={`diary-tab-${id}`}
              aria-selected={tab === id}
              onClick={() => (setTab(id), id !== 'labels' && setLabel(null))}
            >
              {t(`diary.tab_${id}`)}
            </button>
          ))}
          <span className="qm-grow" />
          <button type="button" data-testid="diary-multi" aria-pressed={multi} onClick={() => (setMulti(!multi), setChosen([]))}>
            <CheckSquare size={14} aria-hidden /> {t(multi ? 'diary.select_exit' : 'diary.select_multi')}
          </button>
        </div>
        {day && search.trim() === '' && (
          <div className="qm-diary-daychip" data-testid="diary-day-filter">
            {day}
            <button
              type="button"
              data-testid="diary-day-clear"
              aria-label={t('compact.filter_clear')}
              title={t('compact.filter_clear')}
              onClick={() => setDay(null)}
            >
              <X size={12} aria-hidden /> {t('compact.filter_clear')}
            </button>
          </div>
        )}
        {multi && chosen.length > 0 && (
          <div className="qm-diary-bulk" data-testid="diary-bulk">
            <span>{chosen.length}</span>
            <select
              aria-label={t('compact.multi_label_add')}
              value=""
              onChange={(x) => x.target.value && void bulkLabel(x.target.value, true)}
            >
              <option value="">{t('compact.multi_label_add')}</option>
              {labels.map((l) => (
                <option key={l.id} value={l.id}>
                  {l.name}
                </option>
              ))}
            </select>
            <select aria-label={t('diary.remove_label')} value="" onChange={(x) => x.target.value && void bulkLabel(x.target.value, false)}>
              <option value="">{t('diary.remove_label')}</option>
              {labels.map((l) => (
                <option key={l.id} value={l.id}>
                  {l.name}
                </option>
              ))}
            </select>
            <button
              type="button"
              data-testid="diary-bulk-delete"
              aria-label={t('compact.delete')}
              title={t('compact.delete')}
              onClick={() => void deleteEntries(all.filter((e) => chosen.includes(e.id)))}
            >
              <Trash2 size={14} aria-hidden />
            </button>
            <button type="button" onClick={() => setChosen([])}>
              {t('common.cancel')}
            </button>
          </div>
        )}
        {!viewOnly && (
          <PostBox
            value={post}
            onChange={setPost}
            onPost={() => void doPost()}
            busy={busy || reloading}
            labels={labels}
            allowLabels
            hint={reloading ? t('diary.post_waiting_reload') : null}
            prefixes={{ pick: 'diary_pick', paste: 'diary_paste' }}
          />
        )}
        <div className="qm-diary-list" data-testid="diary-timeline">
          {detailEntry ? (
            <EntryDetail
              entry={detailEntry}
              labels={labels}
              reposted={reposts.has(detailEntry.id)}
              encryptedExt={(nb as { encryption?: { file_extension?: string } }).encryption?.file_extension}
              actions={actionsOf(detailEntry)}
              imageOpen={overlay !== null}
              onClose={detail.close}
            />
          ) : tab === 'labels' && !label ? (
            <ul className="qm-diary-labels" data-testid="diary-label-counts">
              {labels.length === 0 && <li className="qm-hint">{t('diary.no_labels_hint')}</li>}
              {labels.map((l) => (
                <li key={l.id}>
                  <button type="button" data-testid="diary-label-filter" onClick={() => setLabel(l.id)}>
                    <span className="qm-dot" style={{ background: l.color || '#6366f1' }} /> {l.name} ·{' '}
                    {t('diary.count_posts', { count: counted.get(l.id) ?? 0 })}
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <>
              {shown.length === 0 && <p className="qm-hint">{t(tab === 'labels' ? 'diary.no_posts_label' : 'diary.no_posts')}</p>}
              {shown.slice(0, drawn).map((e) => (
                <EntryCard
                  key={e.id}
                  entry={e}
                  labels={labels}
                  reposted={reposts.has(e.id)}
                  encryptedExt={(nb as { encryption?: { file_extension?: string } } | null)?.encryption?.file_extension}
                  actions={multi ? { onImage: setOverlay } : actionsOf(e)}
                  selected={multi && chosen.includes(e.id)}
                  onSelectClick={onCardClick(e)}
                />
              ))}
              <div ref={sentinel} data-testid="diary-more" aria-hidden />
            </>
          )}
        </div>
      </section>
      <aside className="qm-diary-side">
        <label className="qm-diary-section">
          <Search size={14} aria-hidden />
          <input
            className="qm-diary-search"
            data-testid="diary-search"
            type="search"
            aria-label={t(detailEntry ? 'diary.search_in_note' : 'diary.search_placeholder')}
            placeholder={t(detailEntry ? 'diary.search_in_note' : 'diary.search_placeholder')}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
        <MonthCalendar
          year={ym.year}
          month={ym.month}
          items={items}
          perDay={3}
          selected={day}
          onSelect={(key) => (setDay(day === key ? null : key), setSearch(''), detail.close())}
          onMonth={(d) => setYm((c) => ({ year: c.year + Math.floor((c.month + d) / 12), month: (((c.month + d) % 12) + 12) % 12 }))}
        />
        <DiaryLabelManager store={store} notebookId={nb.id} labels={labels} disabled={viewOnly} />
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
      </aside>
      {overlay && <ImageOverlay url={overlay} onClose={() => setOverlay(null)} />}
    </div>
  );
}
