// Database sessions of the interface against the real back end through `quillmar --serve`:
// opens on demand (left out while known open), idle closes and their spacing, the one retry, recovery waits,
// locks and the write gate. Only the interface's own clock is manual.

import {
  appendFileSync,
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
  writeSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { grantFsScope, notesDbBulkInsert, notesDbLoadAllContents, notesDbLoadNoteMeta, notesDbUpsertFolio } from '../../client/commands';
import { notesDbCountNotes } from '../../client/commandWrappers';
import { checkNotesDbRollback, enableRollbackBookkeeping, recordDbCallResult, recordLocallyCreatedFolio } from '../../client/rollbackCheck';
import { isSqliteMalformedError } from '../../client/errors';
import { repairNotesDb } from '../../client/dbRepair';
import {
  openNotebookDatabase,
  reopenNotesDbAfterOutsideChange,
  type ReopenPorts,
  type SelectionMessage,
  type SelectionPorts,
} from '../../client/notebookSelection';
import * as Snap from '../../client/dbSnapshots';
import type { NoteRow } from '../../client/records';
import { manualClock, settle, type ManualClock } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { POLL } from '../timeouts';

type Sent = { cmd: string; path: unknown };

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('notebook database sessions through quillmar --serve', () => {
  let host: ServeHandle;
  let clock: ManualClock;
  const sent: Sent[] = [];
  let onInvoke: ((cmd: string, args: Record<string, unknown>) => void) | null = null;
  // While set, each open waits for it before it reaches the back end.
  let openGate: Promise<void> | null = null;
  // The answer to the latest close sent, once it came.
  let lastCloseReply: Promise<unknown> | null = null;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-sessions-'));
  let count = 0;

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html', 'note-window.html'] });
    const real = await host.connect('/');
    const recording: HostBridge = {
      invoke(cmd, args) {
        sent.push({ cmd, path: args.notebookPath });
        onInvoke?.(cmd, args);
        const gate = cmd === 'notes_db_open' ? openGate : null;
        const reply = gate ? gate.then(() => real.invoke(cmd, args)) : real.invoke(cmd, args);
        if (cmd === 'notes_db_close') lastCloseReply = reply.catch(() => undefined);
        return reply;
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    };
    setBridge(recording);
    // As the main window does: sessions under every wrapper, with the rollback bookkeeping.
    S.installNotesDbSessions(recordDbCallResult);
    enableRollbackBookkeeping();
    S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await grantFsScope({ path: dir });
  });
  afterAll(async () => {
    S.setSessionClock(null);
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(() => {
    clock = manualClock();
    S.setSessionClock(clock);
    onInvoke = null;
    openGate = null;
  });

  /** A plain notebook with an empty database, closed, and the record of calls cleared. */
  async function notebook(): Promise<string> {
    const nb = join(dir, `nb${++count}`);
    mkdirSync(nb, { recursive: true });
    writeFileSync(join(nb, '.notebookinfo'), '{}');
    await S.notesDbOpen(nb, { allowCreate: true });
    await S.notesDbClose(nb);
    S.purgeNotesDbPathState(nb);
    sent.length = 0;
    return nb;
  }
  const names = (nb: string) => sent.filter((s) => s.path === nb).map((s) => s.cmd);
  const countNotes = (nb: string) => () => call('notes_db_count_notes', { notebookPath: nb });
  const closes = (nb: string) => names(nb).filter((c) => c === 'notes_db_close').length;

  it('opens before each of two parallel calls and closes 1500 ms after the later one', async () => {
    const nb = await notebook();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const first = S.guardedCall(nb, countNotes(nb));
    const second = S.guardedCall(nb, async () => {
      const n = await countNotes(nb)();
      await gate;
      return n;
    });
    expect(await first).toBe(0);
    await clock.advance(1500);
    expect(closes(nb)).toBe(0);
    release();
    expect(await second).toBe(0);
    await clock.advance(1499);
    expect(closes(nb)).toBe(0);
    await clock.advance(1);
    expect(names(nb)).toEqual(['notes_db_open', 'notes_db_open', 'notes_db_count_notes', 'notes_db_count_notes', 'notes_db_close']);
  });

  it('closes nothing under a call whose open is still on its way when the idle time of another runs out', async () => {
    const nb = await notebook();
    await S.guardedCall(nb, countNotes(nb));
    let letOpen!: () => void;
    openGate = new Promise<void>((r) => (letOpen = r));
    // The session knows the database open: a repeatable call leaves the open out, so this
    // one goes through a fresh open by not being repeatable.
    const late = S.guardedCall(nb, countNotes(nb), {}, { repeatable: false });
    await clock.advance(1500);
    expect(closes(nb)).toBe(0);
    letOpen();
    expect(await late).toBe(0);
    await clock.advance(1500);
    expect(closes(nb)).toBe(1);
  });

  it('keeps 5000 ms between idle closes', async () => {
    const nb = await notebook();
    await S.guardedCall(nb, countNotes(nb));
    await clock.advance(1500);
    expect(closes(nb)).toBe(1);
    await clock.advance(1000);
    await S.guardedCall(nb, countNotes(nb));
    await clock.advance(1500 + 2499);
    expect(closes(nb)).toBe(1);
    await clock.advance(1);
    expect(closes(nb)).toBe(2);
  });

  it("an idle close lets go of this window's hold only: another window that opened the database reads on", async () => {
    const nb = await notebook();
    const other = await host.connect('/?compact=1&notebookId=IDLEHOLD');
    let idleArgs: Record<string, unknown> | null = null;
    onInvoke = (cmd, args) => {
      if (cmd === 'notes_db_close') idleArgs = args;
    };
    expect(await S.guardedCall(nb, countNotes(nb))).toBe(0);
    await other.invoke('notes_db_open', { notebookPath: nb });
    await clock.advance(1500);
    await vi.waitFor(() => expect(idleArgs).toEqual({ notebookPath: nb, idle: true }), POLL);
    await lastCloseReply;
    expect(await other.invoke('notes_db_count_notes', { notebookPath: nb })).toBe(0);
    // Once the other window lets go too, the database is closed.
    await other.invoke('notes_db_close', { notebookPath: nb, idle: true });
    await expect(call('notes_db_checkpoint', { notebookPath: nb })).rejects.toBe('DB not open');
  });

  it('retries "DB not open" once, and not when another call started meanwhile', async () => {
    const cases: { interleave: boolean; want: number | string; counts: number }[] = [
      { interleave: false, want: 0, counts: 2 },
      { interleave: true, want: 'DB not open', counts: 1 },
    ];
    for (const c of cases) {
      const nb = await notebook();
      let runs = 0;
      const outcome = await S.guardedCall(nb, async () => {
        if (++runs > 1) return countNotes(nb)();
        await call('notes_db_close', { notebookPath: nb });
        const failure = await countNotes(nb)().then(
          () => null,
          (e: unknown) => e,
        );
        // The other call opens the database again before this one reports its failure.
        if (c.interleave) await S.guardedCall(nb, async () => 'other');
        throw failure;
      }).catch((e: unknown) => e);
      expect(outcome, `interleave=${c.interleave}`).toBe(c.want);
      // Without the other call: the failing count and the retry's; with it: the failing one only.
      expect(names(nb).filter((n) => n === 'notes_db_count_notes').length, `interleave=${c.interleave}`).toBe(c.counts);
    }
  });

  it('waits out a recovery session without a token, and not with it', async () => {
    const nb = await notebook();
    const token = await S.beginNotesDbRecovery(nb);
    let done = false;
    const waiting = S.guardedCall(nb, countNotes(nb)).finally(() => (done = true));
    await settle(10);
    expect(done).toBe(false);
    // The call carrying the token goes through at once (once the back end has checked the body).
    const probe = await call('notes_db_probe_recovery_body', {
      notebookPath: nb,
      recoveryToken: token,
      targetName: 'notes.db',
      notebookId: null,
      encrypted: false,
      allowKeyCheckOverride: false,
    });
    expect(probe.kind).toBe('not-encrypted');
    await S.guardedCall(nb, () => call('notes_db_bulk_insert', { notebookPath: nb, rows: [], recoveryToken: token }), {
      recoveryToken: token,
    });
    expect(done).toBe(false);
    await S.endNotesDbRecovery(nb, token);
    expect(await waiting).toBe(0);

    // An event that never comes: the last try runs after 120,000 ms.
    const token2 = await S.beginNotesDbRecovery(nb);
    const timedOut = S.guardedCall(nb, countNotes(nb)).catch((e: unknown) => e);
    await settle(10);
    await clock.advance(119_999);
    expect(await Promise.race([timedOut, Promise.resolve('pending')])).toBe('pending');
    await clock.advance(1);
    expect(await timedOut).toBe('notes_db_recovering');
    await S.endNotesDbRecovery(nb, token2);
  });

  it('refuses a locked notebook, also when the lock lands during the open', async () => {
    const nb = await notebook();
    S.markNotebookLocked(nb);
    const stamp = S.takeLockStamp(nb);
    await expect(S.guardedCall(nb, countNotes(nb))).rejects.toThrow('notebook_locked');
    expect(names(nb)).toEqual([]);
    S.markNotebookUnlocked(nb);
    expect(S.isLockStampCurrent(stamp)).toBe(true);
    onInvoke = (cmd, args) => {
      if (cmd === 'notes_db_open' && args.notebookPath === nb) S.markNotebookLocked(nb);
    };
    await expect(S.guardedCall(nb, countNotes(nb))).rejects.toThrow('notebook_locked');
    expect(names(nb)).toEqual(['notes_db_open', 'notes_db_close']);
    expect(S.isLockStampCurrent(stamp)).toBe(false);
    S.markNotebookUnlocked(nb);
    S.bumpAllNotebookLockEpochs();
    expect(S.isLockStampCurrent(S.takeLockStamp(nb))).toBe(true);
  });

  it('a future schema is read-only, and the write gate refuses it in both modes', async () => {
    const current = await notebook();
    const future = await notebook();
    // The schema version lives in the file header (offset 60, big-endian).
    expect(existsSync(join(future, 'notes.db-wal'))).toBe(false);
    const fd = openSync(join(future, 'notes.db'), 'r+');
    writeSync(fd, Buffer.from([0, 0, 0, 19]), 0, 4, 60);
    closeSync(fd);
    const told: [string, number | null][] = [];
    const stop = S.onNotesDbReadOnlyChange((p, v) => told.push([p, v]));
    const shown: string[] = [];
    const ports: S.WriteGatePorts = {
      readOnlyVersion: () => null,
      notebook: () => ({ encrypted: false, unlocked: true }),
      showError: (k) => shown.push(k),
    };
    const gate = async (nb: string) => [
      await S.checkNotebookWritable(nb, 'id', { mode: 'strict' }, ports),
      await S.checkNotebookWritable(nb, 'id', { mode: 'futureOnly' }, ports),
    ];

    expect(await gate(current)).toEqual([true, true]);
    expect(S.getNotesDbCompatCached(current)).toEqual({ kind: 'current' });
    expect(await gate(future)).toEqual([false, false]);
    expect([S.getNotesDbReadOnlyVersion(future + '/'), S.isNotesDbReadOnlyPath(future)]).toEqual([19, true]);
    expect(told).toEqual([[future, 19]]);
    expect(shown).toEqual(['error.notesDbReadOnlyFuture', 'error.notesDbReadOnlyFuture']);
    S.purgeNotesDbPathState(future);
    expect(told).toEqual([
      [future, 19],
      [future, null],
    ]);
    stop();

    // A locked encrypted notebook: only the strict mode refuses.
    shown.length = 0;
    const locked: S.WriteGatePorts = { ...ports, notebook: () => ({ encrypted: true, unlocked: false }) };
    expect([
      await S.checkNotebookWritable(future, 'id', { mode: 'strict' }, locked),
      await S.checkNotebookWritable(future, 'id', { mode: 'futureOnly' }, locked),
    ]).toEqual([false, true]);
    expect(await S.checkNotebookWritable(null, null, { mode: 'futureOnly' }, ports)).toBe(true);
    expect(await S.checkNotebookWritable(null, null, { mode: 'strict', quiet: true }, ports)).toBe(false);
    expect(shown).toEqual(['error.notesDbWriteUnverifiable']);
  });

  it('a database wrapper runs inside the session', async () => {
    const nb = await notebook();
    expect(await notesDbLoadNoteMeta(nb, { noteId: 'absent' })).toBeNull();
    expect(names(nb)).toEqual(['notes_db_open', 'notes_db_load_note_meta']);
  });

  const row = (id: string): NoteRow => ({
    id,
    title: id,
    content: `<p>${id}</p>`,
    tags: '[]',
    theme: '',
    is_pinned: false,
    folio_id: null,
    sort_order: null,
    thumbnail_src: null,
    created_at: 1_000,
    updated_at: 2_000,
  });
  const ids = async (nb: string) =>
    (
      await S.guardedCall(nb, () =>
        call('notes_db_load_all_meta', { notebookPath: nb, limit: null, offset: null, deriveThumbnails: false, orderBy: null, ids: null }),
      )
    )
      .map((m) => m.id)
      .sort();
  /** Overwrites every page after the first with junk, as a torn sync might. */
  function damage(nb: string): void {
    const fd = openSync(join(nb, 'notes.db'), 'r+');
    writeSync(fd, Buffer.alloc(64 * 1024, 0xa5), 0, 64 * 1024, 4096);
    closeSync(fd);
  }
  async function damagedLoad(nb: string): Promise<unknown> {
    await S.notesDbClose(nb);
    damage(nb);
    return ids(nb).then(
      () => 'loaded',
      (e: unknown) => e,
    );
  }

  it('repairs a damaged database from the first good snapshot and keeps three quarantined copies', async () => {
    const nb = await notebook();
    const snaps = join(nb, '.snapshots');
    mkdirSync(snaps);
    await notesDbBulkInsert(nb, { rows: [row('older')] });
    await S.notesDbClose(nb);
    copyFileSync(join(nb, 'notes.db'), join(snaps, 'localsnap-20260101T000000.db'));
    await notesDbBulkInsert(nb, { rows: [row('newer')] });
    await S.notesDbClose(nb);
    copyFileSync(join(nb, 'notes.db'), join(snaps, 'notes-20260301T000000.db'));
    const copies = [
      'notes.db.corrupt.1',
      'notes.db.corrupt.2',
      'notes.db.corrupt.2-wal',
      'notes.db.corrupt-20250101-000000',
      'notes.db.corrupt-20250102-000000-2',
      'notes.db.corrupt-20250102-000000-2-shm',
      'notes.db.corrupt-20241231-235959',
    ];
    for (const c of copies) writeFileSync(join(nb, c), 'x');

    const failure = await damagedLoad(nb);
    expect(isSqliteMalformedError(failure), String(failure)).toBe(true);
    const outcome = await repairNotesDb({ notebookPath: nb, notebookId: null, encrypted: false });
    expect(outcome).toEqual({ kind: 'restored', snapshot: 'localsnap-20260101T000000.db' });
    expect(await ids(nb)).toEqual(['older']);
    const left = readdirSync(nb).filter((n) => n.startsWith('notes.db.corrupt'));
    const bases = left.filter((n) => !/-(wal|shm)$/.test(n));
    const fresh = bases.filter((n) => !copies.includes(n));
    expect(fresh).toHaveLength(1);
    expect(bases.sort()).toEqual([fresh[0], 'notes.db.corrupt-20250101-000000', 'notes.db.corrupt-20250102-000000-2'].sort());
    expect(left).toContain('notes.db.corrupt-20250102-000000-2-shm');
    expect(left).not.toContain('notes.db.corrupt.2-wal');
  });

  it('without snapshots rebuilds the database from the note folders', async () => {
    const nb = await notebook();
    const note = (id: string) => join(nb, 'shard_0001', id);
    mkdirSync(join(note('aaaa0001'), '._data'), { recursive: true });
    writeFileSync(
      join(note('aaaa0001'), '._data', 'note.note'),
      '---\nid: "aaaa0001"\ntitle: "From the body"\ncreated: "2026-01-02T03:04:05.000Z"\nupdated: "2026-01-03T03:04:05.000Z"\ntags: ["t"]\nisPinned: true\n---\n<p>body one</p>',
    );
    mkdirSync(join(note('aaaa0002'), '._history'), { recursive: true });
    writeFileSync(join(note('aaaa0002'), '._history', '20260105T101010.html'), '<p>from history</p>');
    writeFileSync(join(note('aaaa0002'), '._history', 'conflict_20260106T101010.html'), '<p>a lower tier</p>');
    mkdirSync(note('aaaa0003'), { recursive: true });
    await notesDbBulkInsert(nb, { rows: [row('aaaa0001')] });
    expect(isSqliteMalformedError(await damagedLoad(nb))).toBe(true);

    const outcome = await repairNotesDb({ notebookPath: nb, notebookId: null, encrypted: false });
    expect(outcome).toEqual({ kind: 'rebuilt', attempted: 3, recovered: 3, failed: [] });
    const contents = await S.guardedCall(nb, () => notesDbLoadAllContents(nb, {}));
    const byId = Object.fromEntries((contents as { id: string; content: string }[]).map((c) => [c.id, c.content]));
    expect(byId).toEqual({ aaaa0001: '<p>body one</p>', aaaa0002: '<p>from history</p>', aaaa0003: '<!--quillmar:unrecoverable-->' });
    const meta = await notesDbLoadNoteMeta(nb, { noteId: 'aaaa0001' });
    expect([meta?.title, meta?.created_at, meta?.is_pinned]).toEqual(['From the body', Date.parse('2026-01-02T03:04:05.000Z'), true]);
  });

  it('runs the pre-open backup when due: first open, then after a close while it keeps failing, at most 3 times', async () => {
    const nb = await notebook();
    const runs: string[] = [];
    S.registerNotesDbPreOpenBackup(async (p) => (runs.push(p), 'failed'));
    try {
      await S.notesDbOpen(nb);
      await S.notesDbOpen(nb);
      expect(runs).toHaveLength(1);
      for (let i = 0; i < 4; i++) {
        await S.notesDbClose(nb);
        await S.notesDbOpen(nb);
      }
      expect(runs).toHaveLength(3);
      S.registerNotesDbPreOpenBackup(Snap.walSnapshotPreOpenBackup);
      S.purgeNotesDbPathState(nb);
      await S.notesDbClose(nb);
      expect(await Snap.walSnapshotPreOpenBackup(nb)).toBe('skipped');
    } finally {
      S.registerNotesDbPreOpenBackup(null);
    }
  });

  it('takes the open-time snapshot and stores the baseline; waits for a replaced file to settle', async () => {
    const nb = await notebook();
    const before = await Snap.statNotesDbFile(nb);
    expect(before.ok).toBe(true);
    expect([
      Snap.snapshotDue(before.mtimeMs, undefined),
      Snap.snapshotDue(before.mtimeMs, before.mtimeMs),
      Snap.snapshotDue(before.mtimeMs - 1, before.mtimeMs),
      Snap.snapshotDue(before.mtimeMs + 3_599_999, before.mtimeMs),
      Snap.snapshotDue(before.mtimeMs + 3_600_000, before.mtimeMs),
    ]).toEqual([true, false, true, false, true]);
    await Snap.scheduleNotesDbSnapshot(nb, before.mtimeMs);
    expect(readdirSync(join(nb, '.snapshots')).some((n) => /^(notes|localsnap)-\d{8}T\d{6}\.db$/.test(n))).toBe(true);
    expect(Snap.getNotesDbMtimeBaseline()[nb]).toBe(before.mtimeMs);

    let settled = false;
    const waiting = Snap.waitForNotesDbReplacement(nb, before).then(() => (settled = true));
    appendFileSync(join(nb, 'notes.db'), Buffer.alloc(4096));
    await clock.advance(250);
    expect(settled).toBe(false);
    await clock.advance(250);
    await waiting;
    // Nothing changes: the wait ends after 3000 ms.
    settled = false;
    const unchanged = Snap.waitForNotesDbReplacement(nb, await Snap.statNotesDbFile(nb)).then(() => (settled = true));
    await clock.advance(2750);
    expect(settled).toBe(false);
    await clock.advance(250);
    await unchanged;
  });

  it('acknowledges a hold at once without a write in progress, else when it ends or after 1000 ms', async () => {
    const acks = () => sent.filter((x) => x.cmd === 'preserve_hold_ack').length;
    let finish!: () => void;
    S.registerPreserveHoldWaiter((p) =>
      p.endsWith('busy') ? new Promise<void>((r) => (finish = r)) : p.endsWith('hung') ? new Promise<void>(() => undefined) : undefined,
    );
    await S.startPreserveHoldListener();
    expect(S.isNotebookPreserveHeld('/v/free')).toBe(false);
    // Heard once the window holds the notebook.
    const request = async (sessionId: string, notebookPath: string) => {
      await host.emitFromHost('preserve-hold-request', 'main', { sessionId, notebookPath });
      await vi.waitFor(() => expect(S.isNotebookPreserveHeld(notebookPath)).toBe(true), POLL);
    };
    await request('s1', '/v/free');
    await vi.waitFor(() => expect(acks()).toBe(1), POLL);
    expect(S.isNotebookPreserveHeld('/v/free/')).toBe(true);
    await request('s2', '/v/busy');
    expect(acks()).toBe(1);
    finish();
    await vi.waitFor(() => expect(acks()).toBe(2), POLL);
    await request('s3', '/v/hung');
    await clock.advance(999);
    expect(acks()).toBe(2);
    await clock.advance(1);
    await vi.waitFor(() => expect(acks()).toBe(3), POLL);
    await host.emitFromHost('preserve-hold-release', 'main', 's1');
    await vi.waitFor(() => expect(S.isNotebookPreserveHeld('/v/free')).toBe(false), POLL);
    expect(S.isNotebookPreserveHeld('/v/hung')).toBe(true);
  });

  it('answers the holds of a preservation session another window begins, waiting for a write in progress, until the session ends', async () => {
    await S.startPreserveHoldListener();
    const nb = await notebook();
    const other = await host.connect('/note-window.html?noteId=p1&windowLabel=note-p1');
    type Status = { sessionId: string; notebookPath: string; pending: string[]; allAcked: boolean };
    const status = async (sessionId: string) => ((await other.invoke('preserve_hold_status', { sessionId })) as Status[])[0];
    const begin = async () => {
      const r = (await other.invoke('preserve_session_begin', {
        source: { notebook_path: nb, notebook_id: 'nbP', encrypted: false },
        destNotebookId: 'nbQ',
        destEncrypted: false,
      })) as { sessionId: string; holdRequested: string[] };
      expect(r.holdRequested).toContain('main');
      return r.sessionId;
    };

    // No write in progress: acknowledged at once, and the notebook counts as held.
    S.registerPreserveHoldWaiter(() => undefined);
    const first = await begin();
    await vi.waitFor(
      async () => expect(await status(first)).toEqual({ sessionId: first, notebookPath: nb, pending: [], allAcked: true }),
      POLL,
    );
    expect(S.isNotebookPreserveHeld(nb)).toBe(true);
    await other.invoke('preserve_session_end', { sessionId: first });
    await vi.waitFor(() => expect(S.isNotebookPreserveHeld(nb)).toBe(false), POLL);

    // A write in progress holds the acknowledgement back until it ends.
    let finish!: () => void;
    S.registerPreserveHoldWaiter((p) => (p === nb ? new Promise<void>((r) => (finish = r)) : undefined));
    const second = await begin();
    await vi.waitFor(() => expect(S.isNotebookPreserveHeld(nb)).toBe(true), POLL);
    await settle(10);
    expect((await status(second)).pending).toEqual(['main']);
    finish();
    await vi.waitFor(async () => expect((await status(second)).allAcked).toBe(true), POLL);
    await other.invoke('preserve_session_end', { sessionId: second });
    await vi.waitFor(() => expect(S.isNotebookPreserveHeld(nb)).toBe(false), POLL);
    S.registerPreserveHoldWaiter(null);
  });

  it('brings back a note lost to an older notes.db copied back, with a "pre_rollback_local_" history file', async () => {
    const nb = await notebook();
    const target = { notebookId: 'nbR', notebookPath: nb, isUnlocked: true, isEncrypted: false, fileExt: '.note' };
    await notesDbBulkInsert(nb, { rows: [row('kept0001')] });
    await S.notesDbClose(nb);
    const older = join(dir, `older-${count}.db`);
    copyFileSync(join(nb, 'notes.db'), older);
    await notesDbBulkInsert(nb, { rows: [row('lost0001'), { ...row('blank001'), content: '' }] });
    const folio = {
      id: 'fol00001',
      notebook_id: 'nbR',
      name: 'F',
      parent_id: null,
      emoji: null,
      color: null,
      pinned_note_ids: null,
      encrypted_name_nonce: null,
      encrypted_name_ciphertext: null,
      encrypted_emoji_nonce: null,
      encrypted_emoji_ciphertext: null,
      sort_order: 0,
      created_at: '2026-01-01T00:00:00.000Z',
      updated_at: '2026-01-01T00:00:00.000Z',
    };
    await notesDbUpsertFolio(nb, { row: folio });
    await recordLocallyCreatedFolio('fol00001', 'nbR');
    await S.notesDbClose(nb);
    for (const f of ['notes.db-wal', 'notes.db-shm']) rmSync(join(nb, f), { force: true });
    copyFileSync(older, join(nb, 'notes.db'));

    const result = await checkNotesDbRollback(target);
    expect(result).toEqual({
      nonRevivable: [
        { noteId: 'blank001', title: '(rolled back)', notebookPath: nb, notePath: join(nb, 'shard_0001', 'blank001') },
        { noteId: 'fol00001', title: '(rolled back)', notebookPath: nb, notePath: '' },
      ],
      foliosRestored: 0,
    });
    expect(await ids(nb)).toEqual(['kept0001', 'lost0001']);
    const history = join(nb, 'shard_0001', 'lost0001', '._history');
    const files = readdirSync(history);
    expect(files).toHaveLength(1);
    expect(files[0]).toMatch(/^pre_rollback_local_\d{8}T\d{6}\.html$/);
    expect(readFileSync(join(history, files[0]), 'utf8')).toBe('<p>lost0001</p>');
    // A second check finds nothing missing and writes nothing.
    expect(await checkNotesDbRollback(target)).toEqual({ nonRevivable: [], foliosRestored: 0 });
    expect(readdirSync(history)).toHaveLength(1);
  });

  it('selection: a damaged database is repaired and loaded; a missing one beside notes is refused', async () => {
    const shown: [SelectionMessage, string | undefined][] = [];
    const ports: SelectionPorts = {
      saveCurrentNote: async () => undefined,
      isUnlocked: () => true,
      folderWritable: async () => true,
      firstBuildPrecheck: async () => ({ kind: 'notes' }),
      firstBuild: async () => undefined,
      showError: (m, a) => shown.push([m, a]),
      actionOffered: () => false,
      lockNotebook: async () => 'locked',
      setReadOnlyVersion: () => undefined,
      addPendingConflicts: () => undefined,
    };
    const nb = await notebook();
    const selected = { id: `sel${count}`, path: nb, encrypted: false, isDiary: false };
    await notesDbBulkInsert(nb, { rows: [row('page0001')] });
    expect(isSqliteMalformedError(await damagedLoad(nb))).toBe(true);
    mkdirSync(join(nb, 'shard_0001', 'page0002'), { recursive: true });
    writeFileSync(join(nb, 'shard_0001', 'page0002', 'note.note'), '---\ntitle: "Kept on disk"\n---\n<p>disk</p>');
    const page = await openNotebookDatabase(selected, ports);
    expect(shown).toEqual([[{ key: 'error.dbMalformed' }, undefined]]);
    expect(page?.notes.map((n) => n.title)).toEqual(['Kept on disk']);
    expect(page?.count).toBe(1);

    shown.length = 0;
    await S.notesDbClose(nb);
    rmSync(join(nb, 'notes.db'));
    for (const f of readdirSync(nb)) if (f.startsWith('notes.db')) rmSync(join(nb, f));
    expect(await openNotebookDatabase(selected, ports)).toBeNull();
    expect(shown).toEqual([[{ key: 'error.notesDbNotFound' }, 'retryNotebookReload']]);
  });

  it('reopens after an outside change: refreshed, fully reloaded under a root error, or kept pending', async () => {
    const nb = await notebook();
    const selected = { id: `re${count}`, path: nb, encrypted: false, isDiary: false };
    const did: string[] = [];
    let writable = true;
    let rootError = false;
    const ports: ReopenPorts = {
      folderWritable: async () => writable,
      rootErrorShown: () => rootError,
      reloadFully: async () => void did.push('reload'),
      refresh: async (_nb, reason) => void did.push(reason),
      addPendingConflicts: () => undefined,
    };
    await S.notesDbOpen(nb);
    sent.length = 0;
    expect(await reopenNotesDbAfterOutsideChange(selected, false, ports)).toBe('reopened');
    // The rollback check's reads are guarded calls on the database the reopen just opened.
    expect(names(nb)).toEqual([
      'notes_db_exists',
      'notes_db_close',
      'notes_db_open',
      'notes_db_read_live_snapshot',
      'notes_db_read_live_snapshot',
      'notes_db_load_folios',
    ]);
    rootError = true;
    const manual = reopenNotesDbAfterOutsideChange(selected, true, ports);
    await settle(10);
    await clock.advance(3000);
    expect(await manual).toBe('reloaded');
    writable = false;
    expect(await reopenNotesDbAfterOutsideChange(selected, false, ports)).toBe('pending');
    expect(did).toEqual(['external-notes-db-changed', 'reload']);
  });

  it('leaves out the open while the database is known open, and opens again whenever it may have closed', async () => {
    const other = await host.connect('/note-window.html?noteId=s1&windowLabel=note-s1');
    await call('create_and_register_notebook_key', { notebookId: 'sessKey', password: 'pw' });
    // Ask for a notebook id and the call is keyed by it, else plain.
    S.registerNotesDbKeyProvider((_p, _k, id) => (id ? { kind: 'unlocked-notebook', notebookId: id } : { kind: 'plain' }));
    const failed = (e: unknown) => `failed: ${e instanceof Error ? e.message : String(e)}`;
    type Step =
      | 'count'
      | 'parallel'
      | 'write'
      | 'lock'
      | 'unlock'
      | 'keyed'
      | 'ambientKeyed'
      | 'closeBehind'
      | 'otherRecovery'
      | 'idle'
      | 'rename'
      | 'movedCount'
      | 'backupDue';
    const O = 'notes_db_open';
    const C = 'notes_db_count_notes';
    const cases: { name: string; steps: Step[]; sent: string[]; outcomes: unknown[] }[] = [
      { name: 'open, call, call', steps: ['count', 'count'], sent: [O, C, C], outcomes: [0, 0] },
      { name: 'two calls at once on a closed notebook', steps: ['parallel', 'count'], sent: [O, O, C, C, C], outcomes: [[0, 0], 0] },
      { name: 'a write then a read', steps: ['write', 'count', 'count'], sent: [O, 'notes_db_bulk_insert', C, C], outcomes: [null, 1, 1] },
      {
        name: 'lock between',
        steps: ['count', 'lock', 'count', 'unlock', 'count', 'count'],
        sent: [O, C, 'notes_db_close', O, C, C],
        outcomes: [0, null, 'failed: notebook_locked', null, 0, 0],
      },
      {
        name: 'key change between',
        steps: ['write', 'keyed', 'count', 'count'],
        sent: [O, 'notes_db_bulk_insert', O, O, C, C],
        outcomes: [null, 'failed: file is not a database', 1, 1],
      },
      {
        name: 'an ambient key between',
        steps: ['count', 'ambientKeyed', 'count'],
        sent: [O, C, O, O, C],
        outcomes: [0, 'failed: file is not a database', 0],
      },
      {
        name: 'closed behind the page',
        steps: ['count', 'closeBehind', 'write', 'count'],
        sent: [O, C, 'notes_db_close', 'notes_db_bulk_insert', O, 'notes_db_bulk_insert', C],
        outcomes: [0, null, null, 1],
      },
      {
        name: "another window's recovery between",
        steps: ['write', 'otherRecovery', 'count', 'count'],
        sent: [O, 'notes_db_bulk_insert', C, O, C, C],
        outcomes: [null, null, 1, 1],
      },
      {
        name: 'idle close between',
        steps: ['count', 'idle', 'count', 'count'],
        sent: [O, C, 'notes_db_close', O, C, C],
        outcomes: [0, null, 0, 0],
      },
      {
        name: 'rename between',
        steps: ['write', 'rename', 'count', 'movedCount'],
        sent: [O, 'notes_db_bulk_insert', 'notes_db_close_and_rename', O],
        outcomes: [null, null, 'failed: notebook_locked', 1],
      },
      {
        name: 'a pre-open backup due after the open',
        steps: ['count', 'backupDue', 'count', 'count'],
        sent: [O, C, O, C, C],
        outcomes: [0, null, 0, 0],
      },
    ];
    const backups: string[] = [];
    try {
      for (const c of cases) {
        const nb = await notebook();
        const moved = `${nb}-moved`;
        const run = async (step: Step): Promise<unknown> => {
          switch (step) {
            case 'count':
              return notesDbCountNotes(nb);
            case 'parallel':
              return Promise.all([notesDbCountNotes(nb), notesDbCountNotes(nb)]);
            case 'write':
              return notesDbBulkInsert(nb, { rows: [row(`w${count}`)] });
            case 'lock':
              return S.closeNotebookForLock(nb);
            case 'unlock':
              return S.markNotebookUnlocked(nb);
            case 'keyed':
              // The plain database asked for under a notebook key: the back end drops its plain entry.
              return notesDbCountNotes(nb, { overrideNotebookId: 'sessKey' });
            case 'ambientKeyed':
              return S.withNotesDbOverrideNotebookId(nb, 'sessKey', () => notesDbCountNotes(nb));
            case 'closeBehind':
              return call('notes_db_close', { notebookPath: nb });
            case 'otherRecovery': {
              const token = await other.invoke('notes_db_begin_recovery', { notebookPath: nb });
              await other.invoke('notes_db_end_recovery', { notebookPath: nb, token });
              return null;
            }
            case 'idle':
              await clock.advance(1500);
              return null;
            case 'rename':
              return S.notesDbCloseAndRename(nb, moved);
            case 'movedCount':
              return notesDbCountNotes(moved);
            case 'backupDue':
              S.registerNotesDbPreOpenBackup(async (p) => (backups.push(p), 'ok'));
              return null;
          }
        };
        const outcomes: unknown[] = [];
        for (const step of c.steps) outcomes.push(await run(step).then((v) => v ?? null, failed));
        S.registerNotesDbPreOpenBackup(null);
        expect(outcomes, c.name).toEqual(c.outcomes);
        expect(names(nb), c.name).toEqual(c.sent);
        expect(backups, c.name).toEqual(c.steps.includes('backupDue') ? [nb] : []);
        backups.length = 0;
      }
    } finally {
      S.registerNotesDbPreOpenBackup(null);
      S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
      await call('unregister_notebook_key', { notebookId: 'sessKey' }).catch(() => undefined);
    }
  });

  it('locking waits at most 3000 ms for the session to go idle, then closes and marks the path locked', async () => {
    const nb = await notebook();
    let finish!: () => void;
    const busy = S.withNotesDbHold(nb, () => new Promise<void>((r) => (finish = r)));
    const locking = S.closeNotebookForLock(nb);
    await clock.advance(2999);
    expect(S.isNotebookLockedPath(nb)).toBe(false);
    await clock.advance(1);
    await locking;
    expect([S.isNotebookLockedPath(nb), closes(nb)]).toEqual([true, 1]);
    finish();
    await busy;
    S.markNotebookUnlocked(nb);
    sent.length = 0;
    expect(await S.closeNotebooksForExit([nb])).toBe(true);
    expect(names(nb)).toEqual(['notes_db_open', 'notes_db_checkpoint', 'notes_db_close']);
  });
});
