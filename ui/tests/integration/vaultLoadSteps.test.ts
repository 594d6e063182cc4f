// The steps of loading and switching a vault that reach other features, on the real back end:
// left-over conversion copies rolled forward or set aside in the trash, finished conversions
// cleaned, the plugged routines of the later features called where the load, the refresh,
// the vault switch and the notebook delete need them.

import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import { getBridge, setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { translate } from '../../i18n/translator';
import { deviceInstallId } from '../../storage/resourceList';
import { setVaultLoadPorts, type VaultLoadPorts } from '../../vault/loadPorts';
import { plugQuietVaultLoadPorts } from '../vaultPortsStub';
import type { DiscoveredFolder, Notebook } from '../../vault/registry';
import { awaitVaultLeftovers } from '../../vault/stagingLeftovers';
import { seedNotebook } from '../noteSeed';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { notebookIds, serveVaultStores } from '../vaultStores';
import { folioRecord } from '../storeRecords';

const HOUR = 3600_000;
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
const heartbeat = (fields: Record<string, unknown>) => JSON.stringify({ v: 1, sessionId: 'sess-1', seq: 4, ...fields });

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('vault load steps through quillmar --serve', () => {
  const served = serveVaultStores('quillmar-vaultload-', { input: true });
  const { root, openStore } = served;
  // Each test starts from a window whose later features do nothing, then plugs the ports it watches.
  beforeEach(plugQuietVaultLoadPorts);

  function notebookFolder(vault: string, id: string): string {
    mkdirSync(join(vault, id), { recursive: true });
    writeFileSync(join(vault, id, '.notebookinfo'), JSON.stringify({ id, name: id }));
    return join(vault, id);
  }

  it("rolls forward this device's committing copy and sets aside only the copies old enough", async () => {
    const vault = join(root, 'leftovers');
    mkdirSync(vault);
    const me = deviceInstallId();
    const now = Date.now();
    notebookFolder(vault, 'LIVE0001');

    // A copy whose final rename a crash cut short: a real notebook with its database.
    const createdConv = now - 2 * HOUR;
    const conv = join(vault, `.pvstage_CONV0001_${createdConv}.tmp`);
    await seedNotebook(conv, 2);
    await call('notes_db_close', { notebookPath: conv });
    writeFileSync(join(conv, '.notebookinfo'), JSON.stringify({ id: 'CONV0001', name: 'Converted' }));
    writeFileSync(
      join(conv, '.pvheartbeat'),
      heartbeat({ createdAtUtcMs: createdConv, lastBeatUtcMs: now - HOUR, phase: 'committing', direction: 'remove', deviceInstallId: me }),
    );

    const cases: { final: string; created: number; beat?: Record<string, unknown>; marker?: boolean; reclaimed: boolean }[] = [
      {
        final: 'BEAT0023',
        created: now - 30 * HOUR,
        beat: { lastBeatUtcMs: now - 23 * HOUR, phase: 'staging', direction: 'setup' },
        reclaimed: false,
      },
      {
        final: 'BEAT0025',
        created: now - 30 * HOUR,
        beat: { lastBeatUtcMs: now - 25 * HOUR, phase: 'staging', direction: 'setup' },
        reclaimed: true,
      },
      { final: 'NAME0047', created: now - 47 * HOUR, reclaimed: false },
      { final: 'NAME0049', created: now - 49 * HOUR, reclaimed: true },
      // A heartbeat of another creation time does not count: the name's time decides.
      { final: 'ODDB0049', created: now - 49 * HOUR, beat: { createdAtUtcMs: now - HOUR, lastBeatUtcMs: now - HOUR }, reclaimed: true },
      { final: 'FUTR0001', created: now + 10 * 60_000, reclaimed: false },
      // Another device's unfinished commit is only old.
      {
        final: 'OTHR0025',
        created: now - 30 * HOUR,
        beat: { lastBeatUtcMs: now - 25 * HOUR, phase: 'committing', direction: 'remove', deviceInstallId: 'another-device' },
        reclaimed: true,
      },
      // This device's commit that cannot be rolled forward yet waits for a later start.
      {
        final: 'MINE0072',
        created: now - 72 * HOUR,
        beat: { lastBeatUtcMs: now - 72 * HOUR, phase: 'committing', direction: 'remove', deviceInstallId: me },
        marker: true,
        reclaimed: false,
      },
    ];
    // Distinct creation times, so that each reclaimed copy is known by its trash name.
    cases.forEach((c, i) => (c.created += i));
    for (const c of cases) {
      const staging = join(vault, `.pvstage_${c.final}_${c.created}.tmp`);
      mkdirSync(staging);
      writeFileSync(join(staging, 'notes.db'), 'x');
      writeFileSync(join(staging, '.notebookinfo'), '{}');
      if (c.marker) writeFileSync(join(staging, '.migrating'), '{}');
      if (c.beat) writeFileSync(join(staging, '.pvheartbeat'), heartbeat({ createdAtUtcMs: c.created, ...c.beat }));
    }

    const store = await openStore(vault);
    await awaitVaultLeftovers(vault);

    expect(existsSync(conv)).toBe(false);
    expect(readdirSync(join(vault, 'CONV0001')).sort()).toEqual(['.notebookinfo', 'notes.db']);
    expect(readJson(join(vault, 'manifest.json')).order).toEqual(['LIVE0001', 'CONV0001']);
    expect(notebookIds(store)).toEqual(['LIVE0001', 'CONV0001']);
    await store.getState().selectNotebook('CONV0001');
    expect(store.getState()).toMatchObject({ error: null, notes: [expect.anything(), expect.anything()] });

    const trash = existsSync(join(vault, '.trash')) ? readdirSync(join(vault, '.trash')) : [];
    for (const c of cases) {
      const stagingName = `.pvstage_${c.final}_${c.created}.tmp`;
      const moved = trash.filter((n) => new RegExp(`^migtemp_pvs_${String(c.created).padStart(13, '0')}_\\d{13}$`).test(n));
      expect({ final: c.final, stays: existsSync(join(vault, stagingName)), moved: moved.length }).toEqual({
        final: c.final,
        stays: !c.reclaimed,
        moved: c.reclaimed ? 1 : 0,
      });
    }
    expect(trash).toHaveLength(cases.filter((c) => c.reclaimed).length);
  });

  it('finishes the clean-up of a converted notebook and leaves a half-made folder alone', async () => {
    const vault = join(root, 'finished');
    mkdirSync(vault);
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['KEPT0001'] }));
    notebookFolder(vault, 'KEPT0001');
    const done = notebookFolder(vault, 'DONE0001');
    writeFileSync(join(done, '.pvheartbeat'), heartbeat({ createdAtUtcMs: 1, lastBeatUtcMs: 1, phase: 'committing' }));
    const half = join(vault, 'HALF0001');
    mkdirSync(half);
    writeFileSync(join(half, '.pvheartbeat'), heartbeat({ createdAtUtcMs: 1, lastBeatUtcMs: 1 }));

    const store = await openStore(vault);
    await awaitVaultLeftovers(vault);
    expect(existsSync(join(done, '.pvheartbeat'))).toBe(false);
    expect(existsSync(join(half, '.pvheartbeat'))).toBe(true);
    expect(readJson(join(vault, 'manifest.json')).order).toEqual(['KEPT0001', 'DONE0001']);
    expect(notebookIds(store)).toEqual(['KEPT0001', 'DONE0001']);
  });

  it('hands the load and the refresh to the plugged routines', async () => {
    const vault = join(root, 'plugged');
    mkdirSync(vault);
    notebookFolder(vault, 'PLUG0001');
    writeFileSync(join(vault, 'PLUG0001', '.notebookinfo.corrupt-1'), 'old');
    mkdirSync(join(vault, 'LOST0001'));
    writeFileSync(join(vault, 'LOST0001', 'notes.db'), 'x');

    const scans: { vault: string; folders: DiscoveredFolder[] }[] = [];
    let purged!: () => void;
    const purgeDone = new Promise<void>((r) => (purged = r));
    setVaultLoadPorts({
      scanStrayNotebooks: async (v, folders, store) => {
        scans.push({ vault: v, folders: [...folders] });
        store.setState({
          strayNotebookFolders: folders.filter((f) => f.hasInfo === false).map((f) => ({ id: f.name, path: join(v, f.name) })),
        });
      },
      purgeExpiredNotebookInfoCorrupt: async (v) => {
        for (const f of readdirSync(v, { withFileTypes: true })) {
          if (!f.isDirectory()) continue;
          for (const n of readdirSync(join(v, f.name))) if (n.startsWith('.notebookinfo.corrupt-')) rmSync(join(v, f.name, n));
        }
        purged();
      },
      loadPlainFolios: async (_v, notebooks) => notebooks.map((n) => folioRecord({ id: `folio-of-${n.id}` })),
    });

    const store = await openStore(vault);
    await purgeDone;
    expect(existsSync(join(vault, 'PLUG0001', '.notebookinfo.corrupt-1'))).toBe(false);
    expect(store.getState().folios).toEqual([folioRecord({ id: 'folio-of-PLUG0001' })]);
    expect(store.getState().strayNotebookFolders).toEqual([{ id: 'LOST0001', path: join(vault, 'LOST0001') }]);
    const folderNames = (i: number) => scans[i]!.folders.map((f) => [f.name, f.hasInfo]).sort();
    expect(scans.map((s) => s.vault)).toEqual([vault]);
    expect(folderNames(0)).toEqual([
      ['LOST0001', false],
      ['PLUG0001', true],
    ]);

    writeFileSync(join(vault, 'LOST0001', '.notebookinfo'), JSON.stringify({ id: 'LOST0001', name: 'back' }));
    await store.getState().refreshNotebooks();
    expect(scans).toHaveLength(2);
    expect(folderNames(1)).toEqual([
      ['LOST0001', true],
      ['PLUG0001', true],
    ]);
    expect(store.getState().strayNotebookFolders).toEqual([]);
  });

  it('brings old note folders into the first shard when a notebook is selected', async () => {
    const vault = join(root, 'shards');
    const cases: { id: string; folders: string[]; files?: string[]; after: string[]; marker: boolean }[] = [
      {
        id: 'SHRD0001',
        folders: ['abcd/NOTEaaaa', 'abcd/NOTEbbbb', 'NOTEcccc', 'shard_0001/NOTEdddd'],
        after: ['shard_0001/', 'shard_0001/NOTEaaaa', 'shard_0001/NOTEbbbb', 'shard_0001/NOTEcccc', 'shard_0001/NOTEdddd'],
        marker: true,
      },
      // Nothing of an older layout: the folder is left as it is, without a marker.
      { id: 'SHRD0003', folders: ['shard_0001/NOTEgggg'], after: ['shard_0001/', 'shard_0001/NOTEgggg'], marker: false },
      // A folder whose id the shard already holds stays, and so does a bucket with other things in it.
      {
        id: 'SHRD0002',
        folders: ['NOTEeeee', 'shard_0001/NOTEeeee', 'wxyz/NOTEffff', 'wxyz/notes'],
        files: ['wxyz/keep.txt'],
        after: ['NOTEeeee', 'shard_0001/', 'shard_0001/NOTEeeee', 'shard_0001/NOTEffff', 'wxyz/', 'wxyz/notes'],
        marker: false,
      },
    ];
    for (const c of cases) {
      const nb = join(vault, c.id);
      await seedNotebook(nb, 0);
      await call('notes_db_close', { notebookPath: nb });
      writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: c.id, name: c.id }));
      for (const f of c.folders) mkdirSync(join(nb, f), { recursive: true });
      for (const f of c.files ?? []) writeFileSync(join(nb, f), 'x');
    }
    const store = await openStore(vault);
    // The folders of the notebook, two levels deep below its shard and bucket folders.
    const dirs = (dir: string) =>
      readdirSync(dir, { withFileTypes: true })
        .filter((e) => e.isDirectory() && !e.name.startsWith('.'))
        .map((e) => e.name);
    const folderList = (nb: string) =>
      dirs(nb)
        .flatMap((d) => (/^[A-Za-z0-9_-]{8}$/.test(d) ? [d] : [`${d}/`, ...dirs(join(nb, d)).map((s) => `${d}/${s}`)]))
        .sort();
    for (const c of cases) {
      await store.getState().selectNotebook(c.id);
      const nb = join(vault, c.id);
      expect({ id: c.id, error: store.getState().error, folders: folderList(nb), marker: existsSync(join(nb, '.shard_v2')) }).toEqual({
        id: c.id,
        error: null,
        folders: c.after,
        marker: c.marker,
      });
    }
  });

  it('keeps a notebook the virtual drive holds or while a mount is starting', async () => {
    const vault = join(root, 'drive');
    mkdirSync(vault);
    const stopped: string[] = [];
    const cases: { name: string; ports: Partial<VaultLoadPorts>; force?: boolean; error: string | null }[] = [
      {
        name: 'held',
        ports: { driveHoldError: (id) => new Error(`lock_blocked:${id}:drive`) },
        error: 'ノートブックの削除に失敗しました: Error: lock_blocked:HELD0001:drive',
      },
      { name: 'mounting', ports: { driveMountStarting: () => true }, error: translate('en', 'app.encryption_blocked_mount_in_flight') },
      {
        name: 'forced',
        ports: { driveHoldError: (id) => new Error(`lock_blocked:${id}:drive`), stopDriveIfShowing: async (id) => void stopped.push(id) },
        force: true,
        error: null,
      },
    ];
    for (const c of cases) {
      const id = `${c.name.slice(0, 4).toUpperCase()}0001`;
      notebookFolder(vault, id);
    }
    const store = await openStore(vault);
    for (const c of cases) {
      const id = `${c.name.slice(0, 4).toUpperCase()}0001`;
      plugQuietVaultLoadPorts();
      setVaultLoadPorts(c.ports);
      store.setState({ error: null });
      const deleted = await store.getState().deleteNotebook(id, { force: c.force ?? false });
      expect({ name: c.name, deleted, error: store.getState().error, folder: existsSync(join(vault, id)) }).toEqual({
        name: c.name,
        deleted: c.error === null,
        error: c.error,
        folder: c.error !== null,
      });
    }
    expect(stopped).toEqual(['FORC0001']);
  });

  it('a refresh whose files were read before a settings change of this window lands keeps the change', async () => {
    const vault = join(root, 'refresh-race');
    mkdirSync(vault);
    notebookFolder(vault, 'SETS0001');
    const store = await openStore(vault);
    const spacing = () => (store.getState().notebooks as Notebook[]).find((n) => n.id === 'SETS0001')?.lineSpacing;
    // The refresh is held once it has read every settings file, before it shows them.
    const real = getBridge();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let reached!: () => void;
    const readAll = new Promise<void>((r) => (reached = r));
    setBridge({
      ...real,
      invoke: async (cmd, args) => {
        if (cmd === 'oplog_append' && JSON.stringify(args).includes('LOAD_NOTEBOOKS_DONE')) {
          reached();
          await held;
        }
        return real.invoke(cmd, args);
      },
    });
    try {
      const refresh = store.getState().refreshNotebooks();
      await readAll;
      await store.getState().updateNotebookSpacing('SETS0001', { lineSpacing: 'relaxed' });
      expect(spacing()).toBe('relaxed');
      release();
      await refresh;
      expect(spacing()).toBe('relaxed');
    } finally {
      setBridge(real);
    }
    expect(readJson(join(vault, 'SETS0001', '.notebookinfo')).lineSpacing).toBe('relaxed');
    // The next refresh reads the file as written.
    await store.getState().refreshNotebooks();
    expect(spacing()).toBe('relaxed');
  });

  it("keeps a plain notebook's facets, read from its database, across a refresh of the notebook files", async () => {
    const vault = join(root, 'facets');
    const folder = join(vault, 'FACE0001');
    await seedNotebook(folder, 1);
    await call('notes_db_close', { notebookPath: folder });
    writeFileSync(join(folder, '.notebookinfo'), JSON.stringify({ id: 'FACE0001', name: 'Trips', facetDefinitions: [] }));
    const store = await openStore(vault);
    const facets = () => (store.getState().notebooks as Notebook[]).find((n) => n.id === 'FACE0001')?.facetDefinitions;
    await store.getState().upsertFacetDefinition('FACE0001', { id: 'f1', name: 'Status', options: ['booked'] });
    expect(facets()).toEqual([{ id: 'f1', name: 'Status', options: ['booked'] }]);
    await store.getState().refreshNotebooks();
    expect(facets()).toEqual([{ id: 'f1', name: 'Status', options: ['booked'] }]);
  });

  it('switches the vault only when no lock of every notebook runs and the hook lets it', async () => {
    const from = join(root, 'switch-from');
    const to = join(root, 'switch-to');
    mkdirSync(from);
    mkdirSync(to);
    const store = await openStore(from);
    const cases: { name: string; ports: Partial<VaultLoadPorts>; asks: boolean; vault: string }[] = [
      { name: 'locking', ports: { lockOrchestrationRunning: () => true }, asks: false, vault: from },
      { name: 'vetoed', ports: { preSwitch: async () => false }, asks: true, vault: from },
      { name: 'let through', ports: { preSwitch: async () => true }, asks: true, vault: to },
    ];
    for (const c of cases) {
      plugQuietVaultLoadPorts();
      setVaultLoadPorts(c.ports);
      const asked = c.asks ? served.host.nextOutput((l) => l.kind === 'open') : null;
      const picking = store.getState().selectVault();
      if (asked) served.host.send({ dialog: (await asked).dialog, answer: to });
      await picking;
      expect({ name: c.name, vault: store.getState().vaultPath }).toEqual({ name: c.name, vault: c.vault });
    }
  });
});
