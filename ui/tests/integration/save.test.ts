// The note save pipeline against the real back end through `quillmar --serve`: two window
// stores on one notebook, history files and their pruning, content cache files, a notebook
// folder that goes away. The interface's clock is manual; files are checked on disk.

import {
  closeSync,
  copyFileSync,
  existsSync,
  openSync,
  writeSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { grantFsScope, notesDbLoadNoteContentRev, notesDbLoadNoteMeta, notesDbUpsertNote } from '../../client/commands';
import { notesDbSetNoteTrashed } from '../../client/commandWrappers';
import { META_FLUSH_DELAY_MS } from '../../client/indexFiles';
import { plainThumbCacheRelPath } from '../../client/thumbnails';
import { RED_PNG } from '../encryptedFixture';
import { call } from '../../client/invoke';
import { clearOpLog, getOpLogEntries, setOpLogEnabled } from '../../client/oplog';
import * as S from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { type AppStore, type StorePorts } from '../../state/store';
import { UNRECOVERABLE_MARKER, localStamp } from '../../client/noteBody';
import { translate } from '../../i18n/translator';
import { loadVaultPrefs, resetVaultPrefsCache } from '../../client/vaultPrefs';
import { HistoryGate, snapshotGenerationsLimit, writeHistory } from '../../storage/history';
import { saveWindowOf } from '../../storage/save';
import { reconcileNotesDbAfterSnapshotRestore } from '../../storage/saveReconcile';
import { noteKey } from '../../storage/saveBase';
import { buildNoteRow, type SaveNoteEntry } from '../../storage/saveStorage';
import type { NoteRow } from '../../client/records';
import { manualClock, settle, settleUntil, type ManualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { notebookRecord, noteRecord } from '../storeRecords';
import { type Notebook } from '../../vault/registry';
import { type NoteEntry } from '../../state/noteEntry';

const ports: StorePorts = {
  writeVaultPrefs: async () => undefined,
  writeSettings: async () => undefined,
  emitAll: async () => undefined,
  setWindowTheme: async () => undefined,
  localStorage: null,
};

/** Lets fire-and-forget follow-ups of the real back end finish until `done` holds. */
async function until(done: () => boolean | Promise<boolean>): Promise<void> {
  await settleUntil(done);
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('note save pipeline through quillmar --serve', () => {
  let host: ServeHandle;
  let clock: ManualClock;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-save-'));
  let count = 0;
  let onInvoke: ((cmd: string, args?: unknown) => void) | null = null;
  // A command held back until `until` settles (a slow disk, say).
  let hold: { cmd: string; until: Promise<void> } | null = null;
  // A command that fails without reaching the back end (a disk error, say).
  let failing: string | null = null;

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html', 'note-window.html'] });
    const real = await host.connect('/');
    // Every call goes to the real back end; a test may look at (or act on) each one first.
    setBridge({
      async invoke(cmd, args) {
        onInvoke?.(cmd, args);
        if (hold?.cmd === cmd) await hold.until;
        if (failing === cmd) throw 'disk I/O error';
        return real.invoke(cmd, args);
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    });
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider((_path, _key, notebookId) => (notebookId ? { kind: 'unlocked-notebook', notebookId } : { kind: 'plain' }));
    await grantFsScope({ path: dir });
    await grantFsScope({ path: host.dataDir });
    await setOpLogEnabled(true);
  });
  afterAll(async () => {
    S.setSessionClock(null);
    resetVaultPrefsCache();
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(async () => {
    clock = manualClock(Date.parse('2026-03-02T09:00:00Z'));
    S.setSessionClock(clock);
    resetVaultPrefsCache();
    onInvoke = null;
    hold = null;
    failing = null;
    await clearOpLog();
  });

  interface Fixture {
    nb: Notebook;
    note: NoteEntry;
    key: string;
    rev: number;
  }

  /** A plain notebook holding one stored note. */
  async function notebook(body = '<p>stored</p>'): Promise<Fixture> {
    const id = `nb${++count}`;
    const path = join(dir, id);
    const noteId = `note${count}`;
    const folder = join(path, 'shard_0001', noteId);
    mkdirSync(join(folder, '._data'), { recursive: true });
    writeFileSync(join(path, '.notebookinfo'), '{}');
    await S.notesDbOpen(path, { allowCreate: true });
    const note = noteRecord({
      id: noteId,
      notebookId: id,
      title: 'Title',
      content: body,
      path: folder,
      notePath: join(folder, '._data', 'note.note'),
      createdAt: new Date(clock.now()).toISOString(),
    });
    const rev = clock.now();
    await notesDbUpsertNote(path, { row: buildNoteRow(note, false, rev) });
    return { nb: notebookRecord({ id, path }), note, key: noteKey(id, noteId), rev };
  }

  /** A window store with the note loaded and selected, as the store's body load leaves it. */
  function windowWith(f: Fixture): AppStore {
    const store = createAppStore(ports, null);
    store.setState({
      notebooks: [f.nb],
      notes: [{ ...f.note }],
      selectedNotebookId: f.nb.id,
      selectedNoteId: f.note.id,
      _savedContentMap: { [f.key]: f.note.content },
      _savedTitleMap: { [f.key]: f.note.title },
    });
    saveWindowOf(store).registry.register(f.key, f.note.content, f.rev);
    return store;
  }

  const edit = (store: AppStore, content: string) => store.setState({ notes: store.getState().notes.map((n) => ({ ...n, content })) });
  const body = (store: AppStore) => (store.getState().notes as SaveNoteEntry[])[0].content;
  const stored = async (f: Fixture) => (await notesDbLoadNoteContentRev(f.nb.path, { noteId: f.note.id }))?.content;
  const historyDir = (f: Fixture) => join(f.note.path, '._history');
  // The finished history files (a write in progress has a hidden temporary name).
  const history = (f: Fixture) =>
    existsSync(historyDir(f))
      ? readdirSync(historyDir(f))
          .filter((n) => !n.startsWith('.'))
          .sort()
      : [];
  // The bodies of the history files whose prefix is exactly `prefix`, oldest first.
  // A file the pruning removes between the listing and the read is passed over.
  const historyBodies = (f: Fixture, prefix: string) =>
    history(f)
      .filter((n) => n.replace(/\d{8}T.*$/, '') === prefix)
      .flatMap((n) => {
        try {
          return [readFileSync(join(historyDir(f), n), 'utf8')];
        } catch {
          return [];
        }
      });

  it('a later save of a note while its database is open makes two calls: row (with its root check) and content cache', async () => {
    const f = await notebook();
    const w = windowWith(f);
    edit(w, '<p>first <a href="quillmar://note/nb/other">other</a></p>');
    // The first save's history copy and content cache are written after its answer: their
    // calls are waited for, so that none of them is taken for the second save's.
    const first: string[] = [];
    onInvoke = (cmd) => void first.push(cmd);
    await w.getState().saveCurrentNote();
    await clock.advance(META_FLUSH_DELAY_MS);
    await until(() => existsSync(join(f.nb.path, '.metaindex')));
    await until(() => w.getState().historySaveSignal !== null && first.includes('note_cache_write'));
    onInvoke = null;
    // Within the database's idle time, as a second save of a burst of typing.
    const seen: string[] = [];
    const rootChecks: unknown[] = [];
    onInvoke = (cmd, args) => {
      seen.push(cmd);
      if (cmd === 'notes_db_save_note_if_base') rootChecks.push((args as { rootCheck?: unknown }).rootCheck);
    };
    edit(w, '<p>second <a href="quillmar://note/nb/other">other</a></p>');
    await w.getState().saveCurrentNote();
    await until(() => seen.includes('note_cache_write'));
    // The meta index flush would have run by now, and the link rows after the answer.
    await clock.advance(META_FLUSH_DELAY_MS);
    await settle(20);
    onInvoke = null;
    expect(await stored(f)).toBe('<p>second <a href="quillmar://note/nb/other">other</a></p>');
    expect(seen.sort()).toEqual(['note_cache_write', 'notes_db_save_note_if_base']);
    expect(rootChecks).toEqual([true]);

    // A new link target, or a new title, still reaches its store.
    seen.length = 0;
    onInvoke = (cmd) => void seen.push(cmd);
    w.setState({
      notes: w
        .getState()
        .notes.map((n) => ({ ...n, title: 'Renamed', content: '<p>now <a href="quillmar://note/nb/third">third</a></p>' })),
    });
    await w.getState().saveCurrentNote();
    await clock.advance(META_FLUSH_DELAY_MS);
    await until(() => seen.includes('notes_db_upsert_note_links') && seen.includes('meta_index_write_cas'));
    onInvoke = null;
    await until(() =>
      (
        JSON.parse(readFileSync(join(f.nb.path, '.metaindex'), 'utf8')).metas as {
          noteId: string;
          fields: { field: string; value: unknown }[];
        }[]
      ).some((m) => m.noteId === f.note.id && m.fields.some((x) => x.field === 'title' && x.value === 'Renamed')),
    );
  });

  it('two windows on one note: adoption without input, escrow and a rebased save with it', async () => {
    const cases = [
      // B has not typed: the row A wrote is taken into B's editor.
      {
        name: 'no input',
        bEdit: null,
        followsA: false,
        row: '<p>from A</p>',
        bBody: '<p>from A</p>',
        bTags: ['a'],
        refreshed: 1,
        escrowed: ['<p>stored</p>'],
      },
      // B typed, and its base had moved on with A's save: A's body goes to history, B's is saved.
      {
        name: 'input, base moved',
        bEdit: '<p>from B</p>',
        followsA: true,
        row: '<p>from B</p>',
        bBody: '<p>from B</p>',
        bTags: [],
        refreshed: 0,
        escrowed: ['<p>from A</p>'],
      },
      // B typed on the old base: B's body goes to history and A's row is shown.
      {
        name: 'input, old base',
        bEdit: '<p>from B</p>',
        followsA: false,
        row: '<p>from A</p>',
        bBody: '<p>from A</p>',
        bTags: ['a'],
        refreshed: 1,
        escrowed: ['<p>from B</p>'],
      },
    ];
    for (const c of cases) {
      const f = await notebook();
      const a = windowWith(f);
      const b = windowWith(f);
      await clock.advance(1000);
      edit(a, '<p>from A</p>');
      await a.getState().saveCurrentNote();
      expect(await stored(f), c.name).toBe('<p>from A</p>');
      // A's tags reach the row by their own way; here they are put in at the same revision.
      const aRev = (await notesDbLoadNoteContentRev(f.nb.path, { noteId: f.note.id }))!.updated_at;
      await notesDbUpsertNote(f.nb.path, { row: buildNoteRow({ ...f.note, content: '<p>from A</p>', tags: ['a'] }, false, aRev) });
      if (c.followsA) {
        const rev = (await notesDbLoadNoteContentRev(f.nb.path, { noteId: f.note.id }))!.updated_at;
        saveWindowOf(b).registry.advanceRev(f.key, f.rev, rev);
      }
      if (c.bEdit) edit(b, c.bEdit);
      await clock.advance(1000);
      await b.getState().saveCurrentNote();
      // B's save answers before every one of its follow-ups has run (the escrow file, the row
      // taken into B's store with its tags, the editor's refresh), and under load the file can
      // be on disk well before the store has the row: the wait is for all of them, then each
      // is checked. An adopted row brings its tags along.
      const seen = async () => ({
        row: await stored(f),
        body: body(b),
        tags: (b.getState().notes as SaveNoteEntry[])[0].tags,
        refreshed: b.getState()._forceEditorRefresh[f.note.id] ?? 0,
        escrowed: history(f).some((n) => n.startsWith('conflict_local_')) ? historyBodies(f, 'conflict_local_') : [],
        saved: b.getState()._savedContentMap[f.key],
        error: b.getState().error,
      });
      const want = { row: c.row, body: c.bBody, tags: c.bTags, refreshed: c.refreshed, escrowed: c.escrowed, saved: c.row, error: null };
      await until(async () => isDeepStrictEqual(await seen(), want));
      expect(await seen(), c.name).toEqual(want);
    }
  });

  it("another writer's row between the load and the save: the write refused, the edit kept in history, the row shown", async () => {
    const cases = [
      { name: 'plain', encrypted: false },
      { name: 'encrypted', encrypted: true },
    ];
    for (const c of cases) {
      // The key is made by a note window's page, so that this file's other encrypted
      // notebooks stay within the main window's rate of new keys.
      const e = c.encrypted ? await encryptedWindow(await host.connect('/note-window.html?noteId=savekeys')) : null;
      const f = e ? e.f : await notebook();
      const w = e ? e.w : windowWith(f);
      const k = e ? { overrideNotebookId: e.id } : undefined;
      const read = (file: string) =>
        e ? call('decrypt_note_data', { blob: JSON.parse(readFileSync(file, 'utf8')), notebookId: e.id }) : readFileSync(file, 'utf8');
      // The other writer's row, newer than the one the window's body came from.
      await notesDbUpsertNote(
        f.nb.path,
        { row: buildNoteRow({ ...f.note, content: '<p>other writer</p>', tags: ['other'] }, c.encrypted, f.rev + 500) },
        k,
      );
      w.setState({ notes: w.getState().notes.map((n) => ({ ...n, title: 'Mine', content: '<p>mine</p>' })) });
      const seen: string[] = [];
      onInvoke = (cmd) => void seen.push(cmd);
      await w.getState().saveCurrentNote();
      onInvoke = null;
      // No call of its own before the write (the write mark goes out beside it): the write itself was refused.
      expect(
        seen.slice(0, seen.indexOf('notes_db_save_note_if_base') + 1).filter((cmd) => cmd !== 'mark_notes_db_written'),
        c.name,
      ).toEqual(['notes_db_save_note_if_base']);
      expect(seen, c.name).not.toContain('notes_db_load_note_updated_at');
      const escrowed = async () =>
        Promise.all(
          history(f)
            .filter((n) => n.startsWith('conflict_local_'))
            .map((n) => read(join(historyDir(f), n))),
        );
      const state = async () => ({
        row: (await notesDbLoadNoteContentRev(f.nb.path, { noteId: f.note.id }, k))?.content,
        body: body(w),
        tags: (w.getState().notes as SaveNoteEntry[])[0].tags,
        refreshed: w.getState()._forceEditorRefresh[f.note.id] ?? 0,
        escrowed: await escrowed(),
        saved: w.getState()._savedContentMap[f.key],
        // The title typed with the refused body was not written: it is still to be saved.
        saveState: w.getState()._getNoteSaveState(f.note.id, f.nb.id),
        error: w.getState().error,
        isSaving: w.getState().isSaving,
      });
      const want = {
        row: '<p>other writer</p>',
        body: '<p>other writer</p>',
        tags: ['other'],
        refreshed: 1,
        escrowed: ['<p>mine</p>'],
        saved: '<p>other writer</p>',
        saveState: 'titleOnly',
        error: null,
        isSaving: false,
      };
      await until(async () => isDeepStrictEqual(await state(), want));
      expect(await state(), c.name).toEqual(want);
      // The next save writes that title over the row now shown.
      await clock.advance(1000);
      await w.getState().saveCurrentNote();
      const meta = await notesDbLoadNoteMeta(f.nb.path, { noteId: f.note.id }, k);
      expect([meta?.title, (await notesDbLoadNoteContentRev(f.nb.path, { noteId: f.note.id }, k))?.content], c.name).toEqual([
        'Mine',
        '<p>other writer</p>',
      ]);
      expect(w.getState()._getNoteSaveState(f.note.id, f.nb.id), c.name).toBe('saved');
    }
  });

  it('history names: a taken second moves on, ten taken ones fail, a kept body is not written twice', async () => {
    const f = await notebook();
    const note = { id: f.note.id, path: f.note.path, encrypted: false, notebookId: f.nb.id };
    const gate = new HistoryGate();
    const opts = { notebookRoot: f.nb.path, force: true };
    mkdirSync(historyDir(f), { recursive: true });
    writeFileSync(join(historyDir(f), `${localStamp(clock.now())}.html`), 'taken');
    expect(await writeHistory(gate, note, '<p>a</p>', opts)).toBe(join(historyDir(f), `${localStamp(clock.now() + 1000)}.html`));
    for (let i = 2; i < 10; i++) writeFileSync(join(historyDir(f), `${localStamp(clock.now() + i * 1000)}.html`), 'taken');
    await expect(writeHistory(gate, note, '<p>b</p>', opts)).rejects.toThrow('history_name_unavailable');
    const escrow = { ...opts, filenamePrefix: 'conflict_local_' as const, dedupeByContent: true };
    expect(await writeHistory(gate, note, '<p>c</p>', escrow)).not.toBeNull();
    expect(await writeHistory(gate, note, '<p>c</p>', escrow)).toBeNull();
    for (const body of ['', UNRECOVERABLE_MARKER]) expect(await writeHistory(gate, note, body, opts)).toBeNull();
  });

  it('pruning follows snapshotGenerations only when it is a whole number of at least 1', async () => {
    const cases: [unknown, number | null][] = [
      [undefined, 100],
      [3, 3],
      [0, null],
      [2.5, null],
      ['3', null],
    ];
    for (const [value, want] of cases) {
      writeFileSync(join(dir, '.vault-prefs.json'), JSON.stringify(value === undefined ? {} : { snapshotGenerations: value }));
      resetVaultPrefsCache();
      expect(snapshotGenerationsLimit(), 'before the preferences are read').toBeNull();
      await loadVaultPrefs(dir);
      expect(snapshotGenerationsLimit(), String(value)).toBe(want);
    }
  });

  it('a reload during the write: nothing is written and the local body is kept in history', async () => {
    const f = await notebook();
    const w = windowWith(f);
    edit(w, '<p>local</p>');
    onInvoke = (cmd) => {
      if (cmd !== 'mark_notes_db_written') return;
      // The notebook is reloaded while the save is on its way.
      saveWindowOf(w).registry.register(f.key, '<p>reloaded</p>', f.rev);
      edit(w, '<p>reloaded</p>');
    };
    await w.getState().saveCurrentNote();
    expect(await stored(f)).toBe('<p>stored</p>');
    await until(() => history(f).length > 0);
    expect(historyBodies(f, 'conflict_local_')).toEqual(['<p>local</p>']);
    expect(w.getState()._savedContentMap[f.key]).toBe('<p>stored</p>');
    expect([w.getState().error, w.getState().isSaving]).toEqual([null, false]);
  });

  it('an encrypted note whose body was never loaded is never written', async () => {
    const f = await notebook();
    const w = windowWith(f);
    w.setState({ notebooks: [{ ...f.nb, encryption: { salt: '00' } }], unlockedKeys: { [f.nb.id]: true } });
    edit(w, '');
    const sent: string[] = [];
    onInvoke = (cmd) => void sent.push(cmd);
    expect(await w.getState().saveCurrentNote()).toBeUndefined();
    expect(await w.getState().saveNoteById(f.note.id)).toBeUndefined();
    expect(sent).toEqual([]);
    expect(await stored(f)).toBe('<p>stored</p>');
  });

  it('a save of an unchanged body waits for the one in flight until the settle deadline', async () => {
    for (const c of [
      { settleDeadline: undefined, waits: 10_000 },
      { settleDeadline: 300, waits: 300 },
    ]) {
      const f = await notebook();
      const w = windowWith(f);
      let release!: () => void;
      hold = { cmd: 'notes_db_save_note_if_base', until: new Promise((r) => (release = r)) };
      edit(w, '<p>slow</p>');
      const first = w.getState().saveCurrentNote();
      await until(() => w.getState().isSaving);
      expect(w.getState()._getNoteSaveState(f.note.id, f.nb.id)).toBe('unsaved');
      let waited = false;
      const second = w
        .getState()
        .saveCurrentNote(c.settleDeadline === undefined ? {} : { settleDeadline: clock.now() + c.settleDeadline })
        .then(() => (waited = true));
      await clock.advance(c.waits - 1);
      expect(waited, `${c.waits - 1} ms`).toBe(false);
      await clock.advance(1);
      await second;
      expect(await stored(f)).toBe('<p>stored</p>');
      release();
      await first;
      hold = null;
      expect(await stored(f)).toBe('<p>slow</p>');
      expect(w.getState()._getNoteSaveState(f.note.id, f.nb.id)).toBe('saved');
    }
  });

  it('leaving a note while its save is still running waits for that save instead of rescuing the body', async () => {
    const f = await notebook();
    const w = windowWith(f);
    let release!: () => void;
    hold = { cmd: 'notes_db_save_note_if_base', until: new Promise((r) => (release = r)) };
    edit(w, '<p>on its way</p>');
    const saving = w.getState().saveCurrentNote();
    await until(() => w.getState().isSaving);
    const left = (w.getState().notes as SaveNoteEntry[])[0]!;
    let answered = false;
    const kept = w
      .getState()
      .ensureSavedOrRescueDetailed(left)
      .finally(() => (answered = true));
    await clock.advance(1_000);
    expect(answered, 'answered while the save still ran').toBe(false);
    release();
    await saving;
    hold = null;
    expect(await kept).toEqual({ state: 'saved', notice: null });
    expect(w.getState().error).toBeNull();
    expect(await stored(f)).toBe('<p>on its way</p>');
  });

  it('eleven saves within ten minutes leave one history file; three generations keep three', async () => {
    const f = await notebook();
    const w = windowWith(f);
    for (let i = 1; i <= 11; i++) {
      edit(w, `<p>v${i}</p>`);
      await w.getState().saveCurrentNote();
      await clock.advance(50_000);
    }
    await until(() => history(f).length === 1);
    expect(history(f)).toHaveLength(1);
    expect(historyBodies(f, '')).toEqual(['<p>v1</p>']);
    expect(await stored(f)).toBe('<p>v11</p>');
    expect(JSON.parse(readFileSync(join(f.note.path, '.content_cache'), 'utf8'))).toEqual({ version: 1, content: '<p>v11</p>' });

    // Pruning starts once the vault's preferences are read.
    writeFileSync(join(dir, '.vault-prefs.json'), JSON.stringify({ snapshotGenerations: 3 }));
    await loadVaultPrefs(dir);
    for (let i = 12; i <= 16; i++) {
      await clock.advance(600_000);
      edit(w, `<p>v${i}</p>`);
      await w.getState().saveCurrentNote();
      await until(() => historyBodies(f, '').includes(`<p>v${i}</p>`));
    }
    await until(() => history(f).length === 3);
    expect(historyBodies(f, '')).toEqual(['<p>v14</p>', '<p>v15</p>', '<p>v16</p>']);
  });

  /** A database file as a sync service would leave it in the notebook folder, holding these rows. */
  async function conflictCopy(f: Fixture, rows: NoteRow[]): Promise<void> {
    const other = join(dir, `copy${++count}`);
    mkdirSync(other);
    writeFileSync(join(other, '.notebookinfo'), '{}');
    await S.notesDbOpen(other, { allowCreate: true });
    for (const row of rows) await notesDbUpsertNote(other, { row });
    await S.notesDbClose(other);
    copyFileSync(join(other, 'notes.db'), join(f.nb.path, 'notes (conflict).db'));
  }
  const trashedCopies = () =>
    (existsSync(join(dir, '.trash')) ? readdirSync(join(dir, '.trash')) : []).filter((n) => n.endsWith('_notes (conflict).db'));

  it("a conflict copy with a newer row: both bodies in history, the copy's in the row, the copy in the vault trash", async () => {
    const f = await notebook();
    const w = windowWith(f);
    w.setState({ vaultPath: dir });
    await conflictCopy(f, [buildNoteRow({ ...f.note, content: '<p>from the cloud</p>', title: 'Cloud' }, false, clock.now() + 60_000)]);
    const before = trashedCopies().length;

    edit(w, '<p>local</p>');
    await w.getState().saveCurrentNote();
    expect(await stored(f)).toBe('<p>from the cloud</p>');
    expect(historyBodies(f, 'pre_conflict_local_')).toEqual(['<p>local</p>']);
    expect(historyBodies(f, 'conflict_cloud_')).toEqual(['<p>from the cloud</p>']);
    expect(existsSync(join(f.nb.path, 'notes (conflict).db'))).toBe(false);
    expect(trashedCopies()).toHaveLength(before + 1);
    expect(trashedCopies()).toContain(`conflict_${clock.now()}_notes (conflict).db`);
    expect(w.getState().conflictPending).toEqual([
      { noteId: f.note.id, title: 'Cloud', notebookPath: f.nb.path, notePath: join(f.note.path, '._data', 'note.note') },
    ]);
  });

  it('a conflict copy with an older row and a note the notebook lacks: their bodies kept, the missing note added', async () => {
    const f = await notebook();
    const w = windowWith(f);
    w.setState({ vaultPath: dir });
    const lacking = { ...f.note, id: 'cloudonly', title: 'Only there', path: join(f.nb.path, 'shard_0001', 'cloudonly') };
    await conflictCopy(f, [
      buildNoteRow({ ...f.note, content: '<p>older in the cloud</p>' }, false, f.rev - 60_000),
      buildNoteRow({ ...lacking, content: '<p>only in the cloud</p>' }, false, f.rev),
    ]);
    const before = trashedCopies().length;

    edit(w, '<p>local</p>');
    await w.getState().saveCurrentNote();
    expect(await stored(f)).toBe('<p>local</p>');
    expect(historyBodies(f, 'conflict_')).toEqual(['<p>older in the cloud</p>']);
    expect((await notesDbLoadNoteContentRev(f.nb.path, { noteId: 'cloudonly' }))?.content).toBe('<p>only in the cloud</p>');
    expect(historyBodies({ ...f, note: lacking }, 'conflict_')).toEqual(['<p>only in the cloud</p>']);
    expect(trashedCopies()).toHaveLength(before + 1);
    expect(w.getState().conflictPending).toEqual([]);
  });

  it('a notebook folder taken away: no message, one log entry; rescued outside on switching, returned once back', async () => {
    const f = await notebook();
    const w = windowWith(f);
    w.setState({ vaultPath: dir, notebooks: [{ ...f.nb, persistentId: 'pid-1' }] });
    const away = `${f.nb.path}-away`;
    renameSync(f.nb.path, away);
    for (const text of ['<p>offline 1</p>', '<p>offline 2</p>']) {
      edit(w, text);
      await w.getState().saveCurrentNote();
    }
    expect(w.getState().error).toBeNull();
    expect(w.getState()._getNoteSaveState(f.note.id, f.nb.id)).toBe('unsaved');
    await until(async () => (await getOpLogEntries()).length > 0);
    expect((await getOpLogEntries()).filter((e) => e.op === 'SAVE_ROOT_NOT_WRITABLE').map((e) => e.detail)).toEqual(['not-writable']);

    // Switching to another note: the note left behind is rescued outside the vault.
    w.setState({ selectedNoteId: null });
    const left = (w.getState().notes as SaveNoteEntry[])[0];
    const notice = await w.getState().ensureSavedOrRescue(left);
    expect(notice).toBe(translate('en', 'save.rescued_outside_vault'));
    const rescueDir = join(host.dataDir, 'rescue', 'notes');
    const rescuedAt = clock.now();
    const stem = `${localStamp(rescuedAt)}_${f.note.id}`;
    expect(readdirSync(rescueDir).sort()).toEqual([`${stem}.html`, `${stem}.json`]);
    expect(readFileSync(join(rescueDir, `${stem}.html`), 'utf8')).toBe('<p>offline 2</p>');
    expect(JSON.parse(readFileSync(join(rescueDir, `${stem}.json`), 'utf8'))).toEqual({
      v: 1,
      noteId: f.note.id,
      notebookId: f.nb.id,
      fingerprint: 'pid:pid-1',
      rescuedAt,
      isEncrypted: false,
    });
    // Asked again for the same body (as a closing note window relays it), the rescue is not repeated.
    await clock.advance(5000);
    expect(await w.getState().saveNoteByIdOrRescue(f.note.id)).toEqual({
      saveResult: 'deferredRootUnavailable',
      relay: { kind: 'rescued-outside', title: 'Title', notebookId: f.nb.id },
    });
    expect(readdirSync(rescueDir)).toHaveLength(2);

    renameSync(away, f.nb.path);
    await w.getState().returnRescuedNotes();
    expect(readdirSync(rescueDir)).toEqual([]);
    expect(history(f)).toEqual([`${localStamp(rescuedAt)}.html`]);
    expect(historyBodies(f, '')).toEqual(['<p>offline 2</p>']);
    expect(w.getState().error).toBe(translate('en', 'save.rescue_returned', { title: 'Title' }));

    w.setState({ selectedNoteId: f.note.id, error: null });
    await w.getState().saveCurrentNote();
    expect(await stored(f)).toBe('<p>offline 2</p>');
    expect(w.getState()._getNoteSaveState(f.note.id, f.nb.id)).toBe('saved');
    await until(() => existsSync(join(f.note.path, '.content_cache')));
  });

  it("an encrypted notebook's folder taken away: its write refuses the save, no message, one log entry", async () => {
    const { f, w, id, path } = await encryptedWindow(await host.connect('/note-window.html?noteId=savekeys'));
    const away = `${path}-away`;
    renameSync(path, away);
    const seen: string[] = [];
    onInvoke = (cmd) => void seen.push(cmd);
    for (const text of ['<p>offline 1</p>', '<p>offline 2</p>']) {
      edit(w, text);
      await w.getState().saveCurrentNote();
    }
    onInvoke = null;
    // The first write went out with nothing asked before it, and was refused (the refusal
    // leaves the session to be opened again, so the second save asks first).
    expect(seen.slice(0, seen.indexOf('notes_db_save_note_if_base'))).not.toContain('plugin:fs|exists');
    expect([w.getState().error, w.getState().isSaving, w.getState()._savedContentMap[f.key]]).toEqual([null, false, '<p>stored</p>']);
    expect(w.getState()._getNoteSaveState(f.note.id, f.nb.id)).toBe('unsaved');
    await until(async () => (await getOpLogEntries()).some((e) => e.op === 'SAVE_ROOT_NOT_WRITABLE'));
    expect((await getOpLogEntries()).filter((e) => e.op === 'SAVE_ROOT_NOT_WRITABLE').map((e) => e.detail)).toEqual(['not-writable']);
    renameSync(away, path);
    expect((await notesDbLoadNoteContentRev(path, { noteId: f.note.id }, { overrideNotebookId: id }))?.content).toBe('<p>stored</p>');
    // Back in place, the next save writes the body.
    await w.getState().saveCurrentNote();
    expect((await notesDbLoadNoteContentRev(path, { noteId: f.note.id }, { overrideNotebookId: id }))?.content).toBe('<p>offline 2</p>');
    expect(w.getState()._getNoteSaveState(f.note.id, f.nb.id)).toBe('saved');
  });

  it('after a snapshot restore: newer folder bodies go back into the rows, the restored body into history', async () => {
    const f = await notebook('<p>restored row</p>');
    const old = Date.now() - 60_000;
    await notesDbUpsertNote(f.nb.path, { row: buildNoteRow(f.note, false, old) });
    // A newer body in the cache file of the note, and of a second note that is open.
    const open = { ...f.note, id: 'opennote', path: join(f.nb.path, 'shard_0001', 'opennote') };
    await notesDbUpsertNote(f.nb.path, { row: buildNoteRow(open, false, old) });
    for (const n of [f.note, open]) {
      mkdirSync(n.path, { recursive: true });
      writeFileSync(join(n.path, '.content_cache'), JSON.stringify({ version: 1, content: '<p>newer in the folder</p>' }));
    }
    // A note folder the restored database lacks.
    const lost = join(f.nb.path, 'shard_0001', 'lostnote', '._data');
    mkdirSync(lost, { recursive: true });
    writeFileSync(join(lost, 'note.note'), '---\nid: "lostnote"\ntitle: "Lost"\n---\n<p>only on disk</p>');

    const counts = await reconcileNotesDbAfterSnapshotRestore(
      { notebookPath: f.nb.path, notebookId: null, encrypted: false },
      new HistoryGate(),
      (id) => id === 'opennote',
    );
    expect(counts).toMatchObject({ checked: 3, updated: 1, excludedOpen: 1, evacuated: 1, reinserted: 1, errors: 0 });
    expect(await stored(f)).toBe('<p>newer in the folder</p>');
    expect(historyBodies(f, '')).toEqual(['<p>restored row</p>']);
    expect((await notesDbLoadNoteContentRev(f.nb.path, { noteId: 'opennote' }))?.content).toBe('<p>restored row</p>');
    expect((await notesDbLoadNoteContentRev(f.nb.path, { noteId: 'lostnote' }))?.content).toBe('<p>only on disk</p>');
  });

  /** An unlocked encrypted notebook holding one stored note, selected in a window. */
  /**
   * An unlocked encrypted notebook holding one stored note, in a window store. The key is made
   * by `keyWindow` when given (the back end lets one window make only a few keys a minute).
   */
  async function encryptedWindow(
    keyWindow?: Awaited<ReturnType<ServeHandle['connect']>>,
  ): Promise<{ f: Fixture; w: AppStore; id: string; path: string; folder: string; note: SaveNoteEntry }> {
    const id = `enc${++count}`;
    const path = join(dir, id);
    const folder = join(path, 'shard_0001', 'secret');
    mkdirSync(folder, { recursive: true });
    const keyArgs = { notebookId: id, password: 'pw' };
    const key = keyWindow
      ? ((await keyWindow.invoke('create_and_register_notebook_key', keyArgs)) as { salt: string })
      : await call('create_and_register_notebook_key', keyArgs);
    writeFileSync(join(path, '.notebookinfo'), JSON.stringify({ id, encryption: { salt: key.salt } }));
    await S.notesDbOpenForNotebook(path, id, undefined, { allowCreate: true });
    const note = noteRecord({ id: 'secret', notebookId: id, title: 'Secret', content: '<p>stored</p>', path: folder });
    const rev = clock.now();
    await notesDbUpsertNote(path, { row: buildNoteRow(note, true, rev) }, { overrideNotebookId: id });
    const f: Fixture = { nb: notebookRecord({ id, path }), note, key: noteKey(id, note.id), rev };
    const w = windowWith(f);
    w.setState({ notebooks: [notebookRecord({ id, path, encryption: { salt: key.salt } })], unlockedKeys: { [id]: true } });
    return { f, w, id, path, folder, note };
  }

  it('an encrypted note: row, cache and history under the key; a lock during the write settles once in the log', async () => {
    const { f, w, id, path, folder, note } = await encryptedWindow();
    const decrypt = async (file: string) => call('decrypt_note_data', { blob: JSON.parse(readFileSync(file, 'utf8')), notebookId: id });
    const row = async () => (await notesDbLoadNoteContentRev(path, { noteId: note.id }, { overrideNotebookId: id }))?.content;

    // A thumbnail the window knows of is a plain file: an encrypted note's row never names it.
    w.setState({ notes: w.getState().notes.map((n) => ({ ...n, thumbnailSrc: 'thumbs/plain.jpg' })) });
    edit(w, '<p>secret one</p>');
    await w.getState().saveCurrentNote();
    expect(await row()).toBe('<p>secret one</p>');
    expect((await notesDbLoadNoteMeta(path, { noteId: note.id }, { overrideNotebookId: id }))?.thumbnail_src).toBeNull();
    const cache = join(folder, '.content_cache.enc');
    await until(() => existsSync(cache) && history(f).length === 1);
    expect(JSON.parse(await decrypt(cache))).toEqual({ version: 1, content: '<p>secret one</p>' });
    expect(history(f)[0]).toMatch(/^\d{8}T\d{6}\.enc$/);
    expect(await decrypt(join(historyDir(f), history(f)[0]))).toBe('<p>secret one</p>');

    // Locked while the write is under way, twice: the write is refused, the saved body
    // forgotten (the note is unsaved), and the outcome logged once. The database is closed
    // first, so that the save sends its write mark (once per open) just before the write.
    for (const text of ['<p>secret two</p>', '<p>secret three</p>']) {
      w.setState({ unlockedKeys: { [id]: true } });
      S.markNotebookUnlocked(path);
      await S.notesDbClose(path);
      edit(w, text);
      onInvoke = (cmd) => {
        if (cmd !== 'mark_notes_db_written') return;
        w.setState({ unlockedKeys: {} });
        S.markNotebookLocked(path);
      };
      await w.getState().saveCurrentNote();
      onInvoke = null;
      expect(w.getState().isSaving).toBe(false);
      expect(w.getState()._savedContentMap[f.key]).toBeUndefined();
    }
    S.markNotebookUnlocked(path);
    expect(await row()).toBe('<p>secret one</p>');
    await until(async () => (await getOpLogEntries()).some((e) => e.op === 'SAVE_SETTLED_AFTER_LOCK'));
    expect((await getOpLogEntries()).filter((e) => e.op === 'SAVE_SETTLED_AFTER_LOCK').map((e) => e.detail)).toEqual(['locked:fail']);
  });

  it('a key reset during an encrypted write: settled as stale once, the saved maps kept or put back', async () => {
    const cases = [
      // The row is written, but the stamp expired: the save ends without a commit.
      { name: 'write succeeds', fail: false, row: '<p>while reset</p>', saved: '<p>while reset</p>', logged: 'stale:ok' },
      // The write fails too: the previous saved body comes back.
      { name: 'write fails', fail: true, row: '<p>stored</p>', saved: '<p>stored</p>', logged: 'stale:fail' },
    ];
    for (const c of cases) {
      await clearOpLog();
      const { f, w, id, path } = await encryptedWindow();
      edit(w, '<p>while reset</p>');
      // The reset comes with the write marker, which goes out beside the write.
      onInvoke = (cmd) => {
        if (cmd === 'mark_notes_db_written') S.bumpAllNotebookLockEpochs();
      };
      failing = c.fail ? 'notes_db_save_note_if_base' : null;
      await w.getState().saveCurrentNote();
      onInvoke = null;
      failing = null;
      expect(w.getState().isSaving, c.name).toBe(false);
      expect(w.getState().unlockedKeys[id], c.name).toBe(true);
      expect((await notesDbLoadNoteContentRev(path, { noteId: f.note.id }, { overrideNotebookId: id }))?.content, c.name).toBe(c.row);
      expect(w.getState()._savedContentMap[f.key], c.name).toBe(c.saved);
      expect(w.getState().error, c.name).toBeNull();
      await until(async () => (await getOpLogEntries()).some((e) => e.op === 'SAVE_SETTLED_AFTER_LOCK'));
      expect(
        (await getOpLogEntries()).filter((e) => e.op === 'SAVE_SETTLED_AFTER_LOCK').map((e) => e.detail),
        c.name,
      ).toEqual([c.logged]);
    }
  });

  it('a view-only notebook: nothing is written, the message only for a changed body', async () => {
    const readOnlyText = translate('ja', 'error.notesDbReadOnlyFuture');
    const gatePorts: S.WriteGatePorts = {
      readOnlyVersion: () => null,
      notebook: () => ({ encrypted: false, unlocked: true }),
      showError: () => undefined,
    };
    const cases = [
      { name: 'newer version noted in the store', viaFile: false },
      { name: 'newer schema in the database file', viaFile: true },
    ];
    for (const c of cases) {
      const f = await notebook();
      const w = windowWith(f);
      if (c.viaFile) {
        await S.notesDbClose(f.nb.path);
        S.purgeNotesDbPathState(f.nb.path);
        // The schema version sits in the file header (offset 60, big-endian).
        const fd = openSync(join(f.nb.path, 'notes.db'), 'r+');
        writeSync(fd, Buffer.from([0, 0, 0, 19]), 0, 4, 60);
        closeSync(fd);
        expect(await S.checkNotebookWritable(f.nb.path, f.nb.id, { mode: 'futureOnly' }, gatePorts), c.name).toBe(false);
      } else {
        w.setState({ readOnlyFutureVersionByNotebook: { [f.nb.id]: 19 } });
      }
      const dbBefore = readFileSync(join(f.nb.path, 'notes.db'));

      expect(await w.getState().saveCurrentNote(), c.name).toBe('readOnlyFuture');
      expect(w.getState().error, `${c.name}: unchanged body`).toBeNull();
      edit(w, '<p>typed</p>');
      expect(await w.getState().saveCurrentNote(), c.name).toBe('readOnlyFuture');
      expect(w.getState().error, c.name).toBe(readOnlyText);
      w.getState().clearError();
      expect(await w.getState().saveNoteById(f.note.id, f.nb.id), c.name).toBe('readOnlyFuture');
      expect(w.getState().error, c.name).toBe(readOnlyText);
      expect(w.getState()._savedContentMap[f.key], c.name).toBe('<p>stored</p>');
      await settle(5);
      expect(readFileSync(join(f.nb.path, 'notes.db')).equals(dbBefore), c.name).toBe(true);
      expect(history(f), c.name).toEqual([]);
      if (c.viaFile) S.purgeNotesDbPathState(f.nb.path);
    }
  });

  it('the follow-ups of a save: title in the meta index, the thumbnail of the first resource image', async () => {
    const f = await notebook();
    const w = windowWith(f);
    mkdirSync(join(f.note.path, 'resources'));
    writeFileSync(join(f.note.path, 'resources', 'pic.png'), Buffer.from(RED_PNG, 'base64'));
    const thumb = plainThumbCacheRelPath(f.note.id, 'resources/pic.png');

    w.setState({
      notes: w.getState().notes.map((n) => ({ ...n, title: 'Renamed', content: '<p>look</p><p><img src="resources/pic.png"></p>' })),
    });
    await w.getState().saveCurrentNote();
    await until(() => existsSync(join(f.nb.path, thumb)) && (w.getState().notes as SaveNoteEntry[])[0].thumbnailSrc === thumb);
    expect((await notesDbLoadNoteMeta(f.nb.path, { noteId: f.note.id }))?.thumbnail_src).toBe(thumb);
    expect(readFileSync(join(f.nb.path, thumb)).subarray(0, 2)).toEqual(Buffer.from([0xff, 0xd8]));

    await clock.advance(META_FLUSH_DELAY_MS);
    await until(() => existsSync(join(f.nb.path, '.metaindex')));
    const metas = JSON.parse(readFileSync(join(f.nb.path, '.metaindex'), 'utf8')).metas as {
      noteId: string;
      fields: { field: string; value: unknown }[];
    }[];
    // A save over a known base records the title; the tags only go with a first write.
    expect(metas.find((m) => m.noteId === f.note.id)?.fields.map((x) => [x.field, x.value])).toEqual([['title', 'Renamed']]);
  });

  it('a save answers once its row is written; the content cache and the note links follow it', async () => {
    const f = await notebook();
    const w = windowWith(f);
    const cache = join(f.note.path, '.content_cache');
    // The cache is rewritten in place: a read may meet it half written.
    const cached = () => {
      try {
        return (JSON.parse(readFileSync(cache, 'utf8')) as { content: string }).content;
      } catch {
        return null;
      }
    };
    // The first save also looks for conflict copies of the database, which takes a real read.
    edit(w, '<p>first</p>');
    await w.getState().saveCurrentNote();
    await until(() => cached() === '<p>first</p>');

    const seen: string[] = [];
    onInvoke = (cmd) => void seen.push(cmd);
    const linked = '<p>see <a href="quillmar://note/nb/other">other</a></p>';
    edit(w, linked);
    await w.getState().saveCurrentNote();
    expect(seen).toContain('notes_db_save_note_if_base');
    expect(seen).not.toContain('note_cache_write');
    expect(seen).not.toContain('notes_db_upsert_note_links');
    await until(() => cached() === linked && seen.includes('notes_db_upsert_note_links'));
    expect(cached()).toBe(linked);
    expect(seen).toContain('notes_db_upsert_note_links');
    expect(await stored(f)).toBe(linked);
  });

  it('a conflict copy of a note trashed meanwhile: its body kept in the trashed folder, unless that folder vanishes', async () => {
    const cases = [
      { name: 'folder stays', vanish: false, kept: ['<p>edited in the cloud</p>'], copyMoved: true },
      // The folder's information file disappears during the write: nothing is left in it.
      { name: 'folder vanishes', vanish: true, kept: [], copyMoved: false },
    ];
    for (const c of cases) {
      const f = await notebook();
      const w = windowWith(f);
      w.setState({ vaultPath: dir });
      const gone = { ...f.note, id: `gone${count}`, path: join(f.nb.path, 'shard_0001', `gone${count}`) };
      await notesDbUpsertNote(f.nb.path, { row: buildNoteRow({ ...gone, content: '<p>before the trash</p>' }, false, f.rev) });
      const trashedAt = clock.now() + 500;
      await notesDbSetNoteTrashed(f.nb.path, gone.id, trashedAt);
      const grave = join(dir, '.trash', `${gone.id}_${trashedAt}`);
      mkdirSync(join(grave, '._data'), { recursive: true });
      writeFileSync(join(grave, '._data', '.noteinfo'), '{}');
      // Another entry of the same note, trashed long before, is not the one.
      mkdirSync(join(dir, '.trash', `${gone.id}_${trashedAt - 86_400_000}`, '._data'), { recursive: true });
      await conflictCopy(f, [buildNoteRow({ ...gone, content: '<p>edited in the cloud</p>' }, false, f.rev + 1000)]);
      const before = trashedCopies().length;
      let failed: unknown = null;
      onInvoke = (cmd) => {
        if (c.vanish && cmd === 'history_write_with_time') rmSync(join(grave, '._data', '.noteinfo'));
      };
      const escrow = writeHistory(new HistoryGate(), { id: gone.id, path: grave, encrypted: false, notebookId: f.nb.id }, '<p>direct</p>', {
        notebookRoot: null,
        force: true,
        graveVaultPath: dir,
      });
      await escrow.catch((err: unknown) => (failed = err));
      expect(failed === null ? null : (failed as Error).message, c.name).toBe(c.vanish ? 'history_grave_vanished' : null);
      if (c.vanish) expect(existsSync(join(grave, '._history')), c.name).toBe(false);
      else rmSync(join(grave, '._history'), { recursive: true });

      edit(w, '<p>local</p>');
      await w.getState().saveCurrentNote();
      onInvoke = null;
      const kept = existsSync(join(grave, '._history'))
        ? readdirSync(join(grave, '._history')).map((n) => readFileSync(join(grave, '._history', n), 'utf8'))
        : [];
      expect(kept, c.name).toEqual(c.kept);
      expect(existsSync(join(f.nb.path, 'notes (conflict).db')), c.name).toBe(!c.copyMoved);
      expect(trashedCopies(), c.name).toHaveLength(before + (c.copyMoved ? 1 : 0));
      expect((await notesDbLoadNoteContentRev(f.nb.path, { noteId: gone.id }))?.content, c.name).toBe('<p>before the trash</p>');
    }
  });
});
