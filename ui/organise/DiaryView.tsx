// The main window's diary view, in place of the note list and editor for a diary notebook:
// the timeline with its tabs, day filter, multi-selection and post box, and beside it the
// search, the month calendar, the labels and the stats.

import { useEffect, useMemo, useRef, useState } from 'react';
import { Search, X } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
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
  splitBlocks,
  toggledRepost,
  type DiaryEntry,
  type DiaryTab,
} from './diaryModel';
import { ImageOverlay, MonthCalendar, PostBox, calendarItems } from './DiaryParts';
import { EntryCard, EntryDetail, type EntryActions } from './DiaryEntryCard';
import { isoFromMs, type NoteEntry } from '../state/noteEntry';
import { isEncryptedNotebook, type ListNotebook } from '../storage/paging';
import { copyNoteLink, showDiaryFailure, useDiaryLabels } from './diaryWindows';
import { DiaryLabelManager } from './DiaryLabelManager';
import { DiaryBulkBar, DiaryLabelCounts, DiaryStats, DiaryTabs } from './DiaryBars';
import { useDiaryPost } from './useDiaryPost';

const firstLine = (s: string) => s.split('\n')[0] ?? '';

export function DiaryView(props: { store: AppStore; notebook: ListNotebook; onOpenEditor(noteId: string): void }) {
  const { store, notebook: nb } = props;
  const t = useTranslation();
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

  const { post, setPost, busy, doPost } = useDiaryPost({ store, notebookId: nb.id, viewOnly, reloading, posted: refreshCalendar });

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
      onRepost: () => setReposts((m) => toggledRepost(m, e.id, Date.now())),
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
        <DiaryTabs
          tab={tab}
          onTab={(id) => (setTab(id), id !== 'labels' && setLabel(null))}
          multi={multi}
          onMulti={() => (setMulti(!multi), setChosen([]))}
        />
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
          <DiaryBulkBar
            count={chosen.length}
            labels={labels}
            onLabel={(id, add) => void bulkLabel(id, add)}
            onDelete={() => void deleteEntries(all.filter((e) => chosen.includes(e.id)))}
            onCancel={() => setChosen([])}
          />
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
            <DiaryLabelCounts labels={labels} counts={counted} onChoose={setLabel} />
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
        <DiaryStats counts={counts} />
      </aside>
      {overlay && <ImageOverlay url={overlay} onClose={() => setOverlay(null)} />}
    </div>
  );
}
