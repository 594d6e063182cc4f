// Conversions whose back end (`quillmar --serve`) ends at once, by kill -9 or at an armed
// crash point, and what the next start of the program finds: a removal's decrypted copy is
// taken away at that start whatever its age, and the vault's order file is there at every
// point of a conversion's end.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbUpsertNote } from '../../client/commands';
import { notesDbLoadAllMeta } from '../../client/commandWrappers';
import { flushAllMetaIndexes } from '../../client/indexFiles';
import * as S from '../../client/sessions';
import { commandEnvironment, type ConversionEnvironment } from '../../storage/conversionEnv';
import { destinationNotebookInfo } from '../../storage/conversionNotebookInfo';
import { runPreservationConversion, type PreservationRunInput } from '../../storage/conversionRun';
import { createNote } from '../../storage/noteBodies';
import { setDeviceInstallIdSource } from '../../storage/resourceList';
import { ensureManifestExists, updateManifestOrder } from '../../vault/manifest';
import { cleanFinishedConversions, parseHeartbeat, reclaimStagings } from '../../vault/stagingLeftovers';
import { RED_PNG, keyEncryption } from '../encryptedFixture';
import { skipWithout } from '../requirement';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { filesBelow } from '../fileTree';
import { scaled } from '../timeouts';
import { madeNoteRow } from '../noteSeed';

const KEY_ID = 'nbKill01';
const PLAIN_ID = 'nbPlnK01';
const DEVICE = 'device-kill';
const SECRET = 'Harbour code 4471';

const stagings = (vault: string) => readdirSync(vault).filter((n) => n.startsWith('.pvstage_'));
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
/** Files of the vault holding the secret in the clear. */
const plainCopies = (vault: string) => filesBelow(vault).filter((f) => readFileSync(join(vault, f)).includes(SECRET));

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('conversions whose back end ends at once', () => {
  let dir: string;
  let host: ServeHandle | null = null;
  let n = 0;

  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-kill-'));
    setDeviceInstallIdSource(() => DEVICE);
    S.installNotesDbSessions();
  });
  afterEach(async () => {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host?.stop();
    host = null;
  });
  afterAll(() => {
    setDeviceInstallIdSource(null);
    rmSync(dir, { recursive: true, force: true });
  });

  /** A program started on the vault, as a start of the desktop would be. */
  async function start(env: Record<string, string> = {}) {
    await host?.stop();
    host = await startServe({ barePages: ['index.html'], env });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    return host;
  }

  /** Ends the program with kill -9 and waits until it is gone. */
  async function kill9(h: ServeHandle) {
    process.kill(h.pid, 'SIGKILL');
    await h.exited;
  }

  function newVault() {
    const vault = join(dir, `v${++n}`);
    mkdirSync(vault, { recursive: true });
    return vault;
  }

  /** An encrypted notebook of one note whose body holds the secret, under a key of the running program. */
  async function encryptedNotebook(vault: string) {
    const path = join(vault, KEY_ID);
    mkdirSync(path, { recursive: true });
    const key = await call('create_and_register_notebook_key', { notebookId: KEY_ID, password: 'pw' });
    writeFileSync(
      join(path, '.notebookinfo'),
      JSON.stringify({
        id: KEY_ID,
        name: '',
        emoji: '',
        coverColor: '#123456',
        theme: 'default',
        encryption: keyEncryption(key),
        mask_name: 'M',
        mask_emoji: 'E',
      }),
    );
    S.registerNotesDbKeyProvider((p, override, notebookId) =>
      (notebookId ?? (override !== 'plain' && p === path ? KEY_ID : undefined))
        ? { kind: 'unlocked-notebook', notebookId: notebookId ?? KEY_ID }
        : { kind: 'plain' },
    );
    await S.notesDbOpenForNotebook(path, KEY_ID, undefined, { allowCreate: true });
    const made = await createNote({ id: KEY_ID, path, isEncrypted: true }, 'Secret');
    const row = (await notesDbLoadAllMeta(path))[0]!;
    await notesDbUpsertNote(
      path,
      {
        row: madeNoteRow(made, row, 'Secret', `<p>${SECRET}</p>`),
      },
      { overrideNotebookId: KEY_ID },
    );
    await flushAllMetaIndexes();
    await S.notesDbClose(path);
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [KEY_ID] }, null, 2));
    return path;
  }

  const removeInput = (vault: string, source: string): PreservationRunInput => ({
    vaultPath: vault,
    direction: 'remove',
    source: { notebookPath: source, notebookId: KEY_ID, encoding: { kind: 'encrypted', fileExt: '.dat' } },
    destination: { notebookPath: join(vault, PLAIN_ID), notebookId: PLAIN_ID, encoding: { kind: 'plain' } },
    destFolderName: PLAIN_ID,
  });

  /** A plain notebook of one note whose body holds the secret, with a picture, and a key for its set-up. */
  async function plainNotebook(vault: string) {
    const path = join(vault, PLAIN_ID);
    mkdirSync(path, { recursive: true });
    writeFileSync(
      join(path, '.notebookinfo'),
      JSON.stringify({ id: PLAIN_ID, name: 'Plain', emoji: '📒', coverColor: '#123456', theme: 'default' }),
    );
    S.registerNotesDbKeyProvider((_p, _override, notebookId) =>
      notebookId ? { kind: 'unlocked-notebook', notebookId } : { kind: 'plain' },
    );
    await S.notesDbOpen(path, { allowCreate: true });
    const made = await createNote({ id: PLAIN_ID, path, isEncrypted: false }, 'Trip');
    writeFileSync(join(made.path, 'resources', 'a.png'), Buffer.from(RED_PNG, 'base64'));
    const row = (await notesDbLoadAllMeta(path))[0]!;
    await notesDbUpsertNote(path, {
      row: madeNoteRow(made, row, 'Trip', `<p>${SECRET}</p><img src="resources/a.png">`),
    });
    await flushAllMetaIndexes();
    await S.notesDbClose(path);
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [PLAIN_ID] }, null, 2));
    return path;
  }

  async function setupInput(vault: string, source: string): Promise<PreservationRunInput> {
    const key = await call('create_and_register_notebook_key', { notebookId: KEY_ID, password: 'pw' });
    const info = destinationNotebookInfo({
      direction: 'setup',
      source: { info: readJson(join(source, '.notebookinfo')), fromBackup: false },
      destinationId: KEY_ID,
      encryption: keyEncryption(key),
      maskName: 'M',
      maskEmoji: 'E',
    });
    return {
      vaultPath: vault,
      direction: 'setup',
      source: { notebookPath: source, notebookId: PLAIN_ID, encoding: { kind: 'plain' } },
      destination: { notebookPath: join(vault, KEY_ID), notebookId: KEY_ID, encoding: { kind: 'encrypted', fileExt: '.dat' } },
      destFolderName: KEY_ID,
      notebookInfo: { set: info.set, removeKeys: info.removeKeys },
    };
  }

  /** Every file of the folder with its bytes, to show it was left as it was. */
  const bytesOf = (folder: string) =>
    Object.fromEntries(
      filesBelow(folder)
        .filter((f) => !/^notes\.db-(wal|shm)$/.test(f))
        .map((f) => [f, readFileSync(join(folder, f)).toString('base64')]),
    );

  it(
    'a removal killed with the decrypted notes in its copy leaves no plain text in the vault once the program starts again',
    async () => {
      const vault = newVault();
      const first = await start();
      const source = await encryptedNotebook(vault);
      const before = bytesOf(source);
      // The kill comes when the notes are written and the copy's database is about to be made.
      let killed = false;
      const real = commandEnvironment();
      const env: ConversionEnvironment = {
        ...real,
        cloneBegin: async (args) => {
          killed = true;
          await kill9(first);
          return real.cloneBegin(args);
        },
      };
      await runPreservationConversion(removeInput(vault, source), env).catch(() => undefined);
      expect(killed).toBe(true);
      const [name] = stagings(vault);
      expect(name).toBeDefined();
      expect(parseHeartbeat(readFileSync(join(vault, name!, '.pvheartbeat'), 'utf8'))).toMatchObject({
        direction: 'remove',
        phase: 'staging',
        deviceInstallId: DEVICE,
      });
      expect(plainCopies(vault).length).toBeGreaterThan(0);

      await start();
      // Another device's copy could still be in use over there: the age rule keeps it.
      expect(await reclaimStagings(vault, 'another-device')).toEqual({ reclaimed: [], skipped: [{ name: name!, reason: 'too-young' }] });
      expect(await reclaimStagings(vault, DEVICE)).toEqual({ reclaimed: [{ name: name!, rule: 'own-removal' }], skipped: [] });
      expect(stagings(vault)).toEqual([]);
      expect(plainCopies(vault)).toEqual([]);
      expect(bytesOf(source)).toEqual(before);
      expect(readJson(join(vault, 'manifest.json')).order).toEqual([KEY_ID]);
    },
    scaled(120_000),
  );

  it(
    'a conversion ended just after its final rename keeps the order file, and the next start adds the new notebook to it',
    async () => {
      const vault = newVault();
      const first = await start({ QUILLMAR_FAULTS: 'preserve.finalize.after_rename=crash' });
      const source = await encryptedNotebook(vault);
      await runPreservationConversion(removeInput(vault, source)).catch(() => undefined);
      await first.exited;
      expect(existsSync(join(vault, PLAIN_ID, '.notebookinfo'))).toBe(true);
      expect(readJson(join(vault, 'manifest.json')).order).toEqual([KEY_ID]);

      await start();
      expect(await cleanFinishedConversions(vault)).toEqual({ cleaned: [PLAIN_ID], pending: [] });
      expect(readJson(join(vault, 'manifest.json')).order).toEqual([KEY_ID, PLAIN_ID]);
      expect(readdirSync(vault).filter((f) => f.startsWith('manifest'))).toEqual(['manifest.json']);
    },
    scaled(120_000),
  );

  it(
    'a set-up ended while its staging copy is flushed before the final rename leaves the plain notebook whole, and the next run ends it',
    async () => {
      const vault = newVault();
      const first = await start({ QUILLMAR_FAULTS: 'preserve.finalize.flush=crash' });
      const source = await plainNotebook(vault);
      const before = bytesOf(source);
      await runPreservationConversion(await setupInput(vault, source)).catch(() => undefined);
      await first.exited;
      expect(bytesOf(source)).toEqual(before);
      expect(existsSync(join(vault, KEY_ID))).toBe(false);
      expect(stagings(vault)).toHaveLength(1);
      // Nothing of the note reached the staging copy in the clear.
      expect(plainCopies(vault).every((f) => f.startsWith(`${PLAIN_ID}/`))).toBe(true);

      await start();
      const result = await runPreservationConversion(await setupInput(vault, source));
      expect(result.finalPath).toBe(join(vault, KEY_ID));
      expect(existsSync(join(vault, KEY_ID, 'notes.db'))).toBe(true);
      expect(plainCopies(vault).every((f) => !f.startsWith(`${KEY_ID}/`))).toBe(true);
    },
    scaled(120_000),
  );

  it.each([
    ['the temporary file written, before it is renamed', 'atomic_write.after_rename=crash', 'old'],
    ['the temporary file flushed, before the rename over the order file', 'rename_replace.flush=crash', 'old'],
  ])(
    'an order write ended with %s leaves a whole order file',
    async (_name, fault, expected) => {
      const vault = newVault();
      const file = join(vault, 'manifest.json');
      writeFileSync(file, JSON.stringify({ version: '2', order: ['nbOld001'] }, null, 2));
      const first = await start({ QUILLMAR_FAULTS: fault });
      await updateManifestOrder(vault, (order) => [...order, 'nbNew001']).catch(() => undefined);
      await first.exited;
      expect(statSync(file).isFile()).toBe(true);
      expect(readJson(file).order).toEqual(expected === 'old' ? ['nbOld001'] : ['nbOld001', 'nbNew001']);

      await start();
      await updateManifestOrder(vault, (order) => [...order, 'nbNew001']);
      expect(readJson(file).order).toEqual(['nbOld001', 'nbNew001']);
      expect(readdirSync(vault)).toEqual(['manifest.json']);
    },
    scaled(60_000),
  );

  it(
    'a first order write of a new vault cut off before its rename is taken up by the next start instead of an empty order',
    async () => {
      const vault = newVault();
      const file = join(vault, 'manifest.json');
      const first = await start({ QUILLMAR_FAULTS: 'rename_replace.flush=crash' });
      await updateManifestOrder(vault, () => ['nbFirst1', 'nbFirst2']).catch(() => undefined);
      await first.exited;
      expect(readdirSync(vault)).toEqual(['manifest.json.tmp']);

      await start();
      await ensureManifestExists(vault);
      expect(readJson(file).order).toEqual(['nbFirst1', 'nbFirst2']);
      expect(readdirSync(vault)).toEqual(['manifest.json']);
      // A temporary file that is no good order file is not taken.
      rmSync(file);
      writeFileSync(`${file}.tmp`, '{"version": "2", "order": [');
      await ensureManifestExists(vault);
      expect(readJson(file).order).toEqual([]);
      expect(readdirSync(vault)).toEqual(['manifest.json']);
    },
    scaled(60_000),
  );
});
