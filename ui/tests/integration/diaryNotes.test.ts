// Diary notes against the real back end (`quillmar --serve`): deleting the first post of a
// note that holds more keeps the next post's time and labels (and the body when one of those
// writes fails), an edited post is saved with its new images or, when any step refuses it,
// reported failed with its text rescued, and a post made from a compact window reaches the
// main window's store with its theme, the write counted as the program's own, also when another
// window closed the database under the main window's reads.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import { notesDbLoadNoteContent, notesDbLoadNoteMeta, notesDbUpsertNote } from '../../client/commands';
import { call, setDbCallGuard } from '../../client/invoke';
import * as S from '../../client/sessions';
import { DATES_SAVE_FAILED } from '../../features/noteInfoActions';
import { createAppStore } from '../../frame/store';
import { type AppStore } from '../../state/store';
import { DIARY_FAILED } from '../../organise/diaryActions';
import { entryOps, type EntryWindow } from '../../organise/diaryEntryOps';
import { onCompactNoteWritten, retakeMissedPosts, takeCompactPost } from '../../organise/diaryMain';
import { noteLabelIds, splitBlocks, type DiaryEntry } from '../../organise/diaryModel';
import { postToDiary, stageImage, type StagedImage } from '../../organise/diaryPost';
import { noteEntryFromMeta, type NoteEntry } from '../../state/noteEntry';
import { createNote } from '../../storage/noteBodies';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { notebookRecord } from '../storeRecords';
import { scaled } from '../timeouts';

const NB = 'nbDiary1';
const T0 = Date.UTC(2026, 11, 15, 0, 30);
const T1 = '2026-12-15T10:00:00.000+09:00';
const T2 = '2026-12-15T11:00:00.000+09:00';
const THREE = `<p>first</p><hr data-time="${T1}" data-labels="L2,L3" /><p>second</p><hr data-time="${T2}" data-labels="L9" /><p>third</p>`;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('diary notes through quillmar --serve', () => {
  let host: ServeHandle;
  let real: HostBridge;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-diarynotes-'));
  const root = join(dir, 'vault', 'Diary');
  const nb = notebookRecord({ id: NB, path: root, name: 'Diary', noteCount: 0, theme: 'diary' });
  /** Commands made to fail, and every command sent, since the last reset. */
  let failing = new Set<string>();
  let sent: string[] = [];
  /** Before each of the next `times` calls of `cmd`, the database is closed as another window's idle close would. */
  let closingBefore = { cmd: '', times: 0 };
  let ids = 0;

  beforeAll(async () => {
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: NB, theme: 'diary' }));
    host = await startServe({ barePages: ['index.html'] });
    real = await host.connect('/');
    setBridge({
      ...real,
      invoke: async (cmd, args) => {
        sent.push(cmd);
        if (failing.has(cmd)) throw `${cmd}: disk full`;
        if (cmd === closingBefore.cmd && closingBefore.times > 0) {
          closingBefore.times--;
          await real.invoke('notes_db_close', { notebookPath: root });
        }
        return real.invoke(cmd, args);
      },
    });
    await call('grant_fs_scope', { path: dir });
    // The session layer under every database call, as in each window: it closes the database
    // when it has been idle a moment, and opens it again before the next call.
    S.installNotesDbSessions(() => undefined);
    S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await S.notesDbOpen(root, { allowCreate: true });
  }, scaled(60_000));
  afterAll(async () => {
    setDbCallGuard(null);
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(() => {
    failing = new Set();
    sent = [];
    closingBefore = { cmd: '', times: 0 };
  });

  function newStore(): AppStore {
    const store = createAppStore(quietStorePorts, null);
    store.setState({ vaultPath: join(dir, 'vault'), notebooks: [{ ...nb }], selectedNotebookId: NB });
    return store;
  }
  const noteOf = (store: AppStore, id: string) => (store.getState().notes as NoteEntry[]).find((n) => n.id === id)!;
  /** The first post of a note, as the views hand it to the entry operations. */
  const firstPost = (noteId: string) => ({ id: noteId, notebookId: NB }) as DiaryEntry;
  const meta = async (id: string) => (await notesDbLoadNoteMeta(root, { noteId: id }))!;

  /** A note of `body` in folio L1, as a store entry whose body is not loaded yet. */
  async function seeded(body: string): Promise<NoteEntry> {
    const made = await createNote({ id: NB, path: root, isEncrypted: false }, '', { drawId: () => `dia${String(++ids).padStart(5, '0')}` });
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...row } = await meta(made.id);
    await notesDbUpsertNote(root, { row: { ...row, content: body, member_folio_ids: JSON.stringify(['L1']), updated_at: T0 } });
    return noteEntryFromMeta(await meta(made.id), { id: NB, path: root, isEncrypted: false });
  }

  describe('deleting the first post of a note that holds more', () => {
    it.each([
      { name: 'every write through', window: 'main', fail: [], time: T1, labels: ['L2', 'L3'], error: null },
      { name: 'from a compact window', window: 'compact', fail: [], time: T1, labels: ['L2', 'L3'], error: null },
      {
        name: 'the time refused',
        window: 'main',
        fail: ['notes_db_update_created_at'],
        time: null,
        labels: ['L2', 'L3'],
        error: DATES_SAVE_FAILED,
      },
      {
        name: 'the folios refused',
        window: 'main',
        fail: ['notes_db_update_noteinfo_field'],
        time: T1,
        labels: ['L1'],
        error: DIARY_FAILED.labelAssign,
      },
    ] as const)('$name', async (c) => {
      const note = await seeded(THREE);
      const store = newStore();
      store.setState({ notes: [note] });
      const told: { createdAt: string; labels: string[] }[] = [];
      const ops = entryOps(store, c.window as EntryWindow, {
        now: () => T0,
        noteUpdated: () => told.push({ createdAt: noteOf(store, note.id).createdAt, labels: noteOf(store, note.id).memberFolioIds }),
      });
      failing = new Set(c.fail);

      expect(await ops.remove(firstPost(note.id))).toBe('done');
      failing = new Set();
      // The body lost its first post whatever else failed; the second post's separator is gone with it.
      const stored = (await notesDbLoadNoteContent(root, { noteId: note.id })) ?? '';
      expect(splitBlocks(stored).blocks).toEqual(['<p>second</p>', '<p>third</p>']);
      expect(stored).toContain(`data-time="${T2}" data-labels="L9"`);
      expect(noteOf(store, note.id).content).toBe(stored);

      const row = await meta(note.id);
      const wantMs = Date.parse(c.time ?? note.createdAt);
      expect(row.created_at).toBe(wantMs);
      expect(noteOf(store, note.id).createdAtMs).toBe(wantMs);
      expect(JSON.parse(row.member_folio_ids ?? '[]')).toEqual(c.labels);
      expect(noteLabelIds(noteOf(store, note.id))).toEqual(c.labels);
      expect(store.getState().error ?? null).toEqual(c.error === null ? null : expect.stringContaining(c.error));
      // The main window hears of the change once the post's time and labels are in place.
      expect(told).toEqual(c.window === 'compact' ? [{ createdAt: new Date(wantMs).toISOString(), labels: c.labels }] : []);
    });
  });

  describe('editing a post in a plain notebook', () => {
    const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const image = () => stageImage('diary_detail_pick', 'a.png', PNG, 'image/png', '');
    const secondPost = (noteId: string) => ({ id: `${noteId}#1`, notebookId: NB }) as DiaryEntry;
    const historyTexts = (notePath: string) => {
      const d = join(notePath, '._history');
      return existsSync(d) ? readdirSync(d).map((f) => readFileSync(join(d, f), 'utf8')) : [];
    };

    it('saves the rebuilt post with its new image and reports the merged body', async () => {
      const note = await seeded(THREE);
      const store = newStore();
      store.setState({ notes: [note] });
      const added = image();
      const r = await entryOps(store, 'main', { now: () => T0 }).edit(secondPost(note.id), 'second, edited', undefined, [added]);
      const stored = (await notesDbLoadNoteContent(root, { noteId: note.id })) ?? '';
      expect(r).toEqual({ status: 'saved', mergedHtml: stored });
      expect(splitBlocks(stored).blocks[1]).toBe(`<p>second, edited</p><img src="resources/images/${added.name}" />`);
      expect(existsSync(join(note.path, 'resources', 'images', added.name))).toBe(true);
    });

    type Case = {
      name: string;
      images: () => StagedImage[];
      fail?: string[];
      notePath?: string;
      hideRoot?: boolean;
      reason: string;
      rootRefused: boolean;
      rescue: 'history' | 'outside';
    };
    it.each<Case>([
      {
        name: 'an image name outside the rule',
        images: () => [{ ...image(), name: 'evil.png' }],
        reason: 'invalid-image-name',
        rootRefused: false,
        rescue: 'history',
      },
      {
        name: 'the image write refused',
        images: () => [image()],
        fail: ['plugin:fs|write_file'],
        reason: 'plugin:fs|write_file: disk full',
        rootRefused: false,
        rescue: 'history',
      },
      {
        name: 'the body save refused',
        images: () => [],
        fail: ['notes_db_save_note_if_base', 'notes_db_upsert_note'],
        reason: 'save_failed',
        rootRefused: false,
        rescue: 'history',
      },
      {
        name: 'the notebook folder gone',
        images: () => [image()],
        hideRoot: true,
        reason: 'no-notebook-root',
        rootRefused: true,
        rescue: 'outside',
      },
      {
        name: 'a note folder outside the notebook',
        images: () => [image()],
        notePath: join(dir, 'elsewhere'),
        reason: 'not-under-root',
        rootRefused: true,
        rescue: 'outside',
      },
    ])('reports $name, the typed text rescued', async (c) => {
      const note = await seeded(THREE);
      const store = newStore();
      store.setState({ notes: [c.notePath ? { ...note, path: join(c.notePath, note.id) } : note] });
      await store.getState().ensureNoteContent(note.id);
      failing = new Set(c.fail ?? []);
      if (c.hideRoot) renameSync(join(root, '.notebookinfo'), join(root, '.notebookinfo.away'));
      let r;
      try {
        r = await entryOps(store, 'main', { now: () => T0 }).edit(secondPost(note.id), 'typed words', undefined, c.images());
      } finally {
        if (c.hideRoot) renameSync(join(root, '.notebookinfo.away'), join(root, '.notebookinfo'));
        failing = new Set();
      }
      expect(r).toEqual({
        status: 'failed',
        rescueContent: expect.stringContaining('<p>typed words</p>'),
        rootRefused: c.rootRefused,
        reason: c.reason,
      });
      expect(r!.status === 'failed' && splitBlocks(r!.rescueContent).blocks).toEqual([
        '<p>first</p>',
        '<p>typed words</p>',
        '<p>third</p>',
      ]);
      // The stored post is the old one; no image was left behind.
      expect(await notesDbLoadNoteContent(root, { noteId: note.id })).toBe(THREE);
      const images = join(note.path, 'resources', 'images');
      expect(existsSync(images) ? readdirSync(images) : []).toEqual([]);
      if (c.rescue === 'history') expect(historyTexts(note.path).some((t) => t.includes('typed words'))).toBe(true);
      if (c.rescue === 'outside') expect(sent).toContain('rescue_note_write');
      // The rescue's notice is shown (the views also keep the edit box open on a failed result).
      expect(store.getState().error).toMatch(c.rescue === 'history' ? /^save\.rescued_to_history/ : /^save\.rescued_outside_vault/);
    });
  });

  describe('a post from a compact window', () => {
    it("reaches the main store with its theme, counted as the program's own write, and keeps the theme on the next save", async () => {
      const compact = newStore();
      const posted = await postToDiary(
        compact,
        NB,
        { text: 'from compact', images: [], labelIds: [], scheduledAt: null, theme: 'diary' },
        { kind: 'compact', windowNotebookId: NB },
      );
      expect((await meta(posted.noteId)).theme).toBe('diary');
      expect(noteOf(compact, posted.noteId).theme).toBe('diary');

      // The main window: one that knew nothing of the note, and one that had read its row before the post's save.
      const fresh = newStore();
      const early = newStore();
      early.setState({ notes: [{ ...noteEntryFromMeta(await meta(posted.noteId), { id: NB, path: root }), theme: 'default' }] });
      for (const main of [fresh, early]) {
        sent = [];
        await takeCompactPost(main, { notebookId: NB, noteId: posted.noteId });
        expect(sent).toContain('mark_notes_db_written');
        expect(noteOf(main, posted.noteId)).toMatchObject({ theme: 'diary', content: '<p>from compact</p>' });
      }
      // Not shown in the main window: the write is still marked as its own.
      const elsewhere = newStore();
      elsewhere.setState({ selectedNotebookId: null });
      sent = [];
      await takeCompactPost(elsewhere, { notebookId: NB, noteId: posted.noteId });
      expect(sent).toEqual(['mark_notes_db_written']);

      // A reply written from either store keeps the row's theme.
      const reply = entryOps(compact, 'compact', { now: () => T0, noteUpdated: () => undefined });
      expect(await reply.comment(firstPost(posted.noteId), 'nice')).toBe(true);
      expect((await meta(posted.noteId)).theme).toBe('diary');
      await early.getState().reloadNoteFromDb(posted.noteId, { reloadResources: true });
      const mainReply = entryOps(early, 'main', { now: () => T0 });
      expect(await mainReply.comment(firstPost(posted.noteId), 'again')).toBe(true);
      expect((await meta(posted.noteId)).theme).toBe('diary');
    });

    it("is read in although another window closed the database before the main window's reads: at once, or at the next notice of its notebook", async () => {
      const compact = newStore();
      const post = async (text: string) =>
        (
          await postToDiary(
            compact,
            NB,
            { text, images: [], labelIds: [], scheduledAt: null, theme: 'diary' },
            { kind: 'compact', windowNotebookId: NB },
          )
        ).noteId;
      const has = (store: AppStore, id: string) => (store.getState().notes as NoteEntry[]).some((n) => n.id === id);
      const main = newStore();
      await S.notesDbOpen(root);
      const heard: string[] = [];
      const off = onCompactNoteWritten((id) => heard.push(id));
      try {
        // The read and the session layer's own retry both meet a closed database: the second try opens it again.
        const first = await post('closed twice');
        closingBefore = { cmd: 'notes_db_load_note_meta', times: 2 };
        await takeCompactPost(main, { notebookId: NB, noteId: first });
        expect(closingBefore.times).toBe(0);
        expect(noteOf(main, first)).toMatchObject({ content: '<p>closed twice</p>', theme: 'diary' });
        expect(heard).toEqual([NB]);

        // Both tries meet it closed: the post waits, and the next notice of the notebook reads it in
        // (an edit's notice, an outside change's), or the next post's.
        for (const next of ['notice', 'post'] as const) {
          heard.length = 0;
          const missed = await post(`missed before the ${next}`);
          closingBefore = { cmd: 'notes_db_load_note_meta', times: 4 };
          await takeCompactPost(main, { notebookId: NB, noteId: missed });
          expect(closingBefore.times).toBe(0);
          expect(has(main, missed)).toBe(false);
          expect(heard).toEqual([]);
          let later: string | null = null;
          if (next === 'notice') await retakeMissedPosts(main, NB);
          else await takeCompactPost(main, { notebookId: NB, noteId: (later = await post('the next post')) });
          expect(noteOf(main, missed)).toMatchObject({ content: `<p>missed before the ${next}</p>` });
          if (later) expect(has(main, later)).toBe(true);
          expect(heard).toEqual([NB]);
        }
      } finally {
        off();
      }
    });
  });
});
