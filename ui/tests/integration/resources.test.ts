// Resources of an encrypted notebook against the real back end (`quillmar --serve`): a key
// made and registered by the back end, real files in a temporary notebook, checked on disk.

import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setBridge, type HostBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { getOpLogEntries } from '../../client/oplog';
import { addEncryptedResourceData, deleteEncryptedResourceFile } from '../../storage/resources';
import { clearDecryptedResourceCache, createResourceViewContext, decryptResourceToDataUrl, isCancelledError, vcacheWritesSettled } from '../../storage/resourceDisplay';
import { readEncryptedNoteResources, resetResourceListState, rollbackCheckIdle, saveEncryptedNoteResources, setDeviceInstallIdSource } from '../../storage/resourceList';
import { RES_SHARD_CAP } from '../../storage/resourcePaths';
import type { EncryptedResourceEntry, ResourceNote } from '../../storage/resourceTypes';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

const NB = 'nbRes001';
const EXT = '.dat';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('encrypted resources through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;
  let root: string;
  const sent: string[] = [];
  let notes = 0;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-res-'));
    root = join(dir, 'vault', 'NB');
    mkdirSync(root, { recursive: true });
    host = await startServe({ barePages: ['index.html'] });
    const real = await host.connect('/');
    const recording: HostBridge = {
      invoke(cmd, args) {
        sent.push(cmd);
        return real.invoke(cmd, args);
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    };
    setBridge(recording);
    await call('grant_fs_scope', { path: dir });
    const key = await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: NB, encryption: { recovery_wrapped_key: key.recovery_wrapped_key } }));
    await call('oplog_set_enabled', { enabled: true });
    setDeviceInstallIdSource(() => 'device-one');
  }, 60_000);
  afterAll(async () => {
    setBridge(null);
    setDeviceInstallIdSource(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  beforeEach(() => {
    resetResourceListState();
    sent.length = 0;
  });

  function newNote(): ResourceNote {
    const id = `note${String(++notes).padStart(4, '0')}`;
    const folderPath = join(root, 'shard_0001', id);
    mkdirSync(folderPath, { recursive: true });
    return { id, folderPath, encryptedResources: [], encryptedResourceFolders: [] };
  }
  const data = (note: ResourceNote, ...rest: string[]) => join(note.folderPath, '._data', ...rest);
  const fileOf = (note: ResourceNote, r: EncryptedResourceEntry) => data(note, `res_${String(r.resShardNum).padStart(4, '0')}`, r.id + EXT);
  const opCount = async (op: string) => (await getOpLogEntries()).filter((e) => e.op === op).length;

  it('adds a chunk-format resource that decrypts back, and writes the list with its backup and journal', async () => {
    const note = newNote();
    const { resource } = await addEncryptedResourceData(note, 'red.png', PNG, 'image/png', EXT, '/', NB);
    expect(resource).toMatchObject({ name: 'red.png', mimeType: 'image/png', size: PNG.length, resShardNum: 1 });
    expect(resource.folder).toBeUndefined();
    const bytes = readFileSync(fileOf(note, resource));
    expect(bytes.subarray(0, 2).toString('latin1')).toBe('KQ');
    expect([2, 3, 4]).toContain(bytes[2]);
    const view = createResourceViewContext();
    expect(await decryptResourceToDataUrl(view, fileOf(note, resource), 'application/octet-stream', NB)).toBe(`data:image/png;base64,${PNG.toString('base64')}`);

    await saveEncryptedNoteResources(note.folderPath, [resource], [], EXT, NB);
    const first = readFileSync(data(note, 'resources.dat'), 'utf8');
    const envelope = JSON.parse(first);
    expect(Object.keys(envelope).sort()).toEqual(['ciphertext', 'nonce', 'recovery_key_backup']);
    expect(envelope.recovery_key_backup).toMatchObject({ v: 1, notebook_id: NB });
    expect(existsSync(data(note, 'resources.dat.bak'))).toBe(false);
    const second = { ...resource, name: 'renamed.png' };
    await saveEncryptedNoteResources(note.folderPath, [second], [], EXT, NB);
    expect(readFileSync(data(note, 'resources.dat.bak'), 'utf8')).toBe(first);
    expect(existsSync(data(note, '.resguard.device-one.dat'))).toBe(true);
    const read = await readEncryptedNoteResources(note.folderPath, EXT, NB);
    expect(read).toMatchObject({ ok: true, source: 'dat', resources: [second] });
  });

  it('puts the next resource into the second shard once the first holds 5,000', async () => {
    const note = newNote();
    const now = new Date().toISOString();
    note.encryptedResources = Array.from({ length: RES_SHARD_CAP }, (_, i) => ({ id: `full${String(i).padStart(4, '0')}`, name: `f${i}.txt`, mimeType: 'text/plain', size: 1, createdAt: now, updatedAt: now, resShardNum: 1 }));
    const { resource } = await addEncryptedResourceData(note, 'next.txt', Buffer.from('x'), 'text/plain', EXT, null, NB);
    expect(resource.resShardNum).toBe(2);
    expect(existsSync(data(note, 'res_0002', resource.id + EXT))).toBe(true);
  });

  it('brings back a resource a restored older list lost, with one quarantine copy and one report', async () => {
    const note = newNote();
    const a = (await addEncryptedResourceData(note, 'a.png', PNG, 'image/png', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(note.folderPath, [a], [], EXT, NB);
    const yesterday = join(dir, `${note.id}-yesterday.dat`);
    copyFileSync(data(note, 'resources.dat'), yesterday);
    const b = (await addEncryptedResourceData(note, 'b.png', PNG, 'image/png', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(note.folderPath, [b], [], EXT, NB);
    copyFileSync(yesterday, data(note, 'resources.dat'));
    const before = await opCount('RESOURCES_DAT_ROLLBACK_DETECTED');

    const read = await readEncryptedNoteResources(note.folderPath, EXT, NB);
    expect(read.resources.map((r) => r.id)).toEqual([a.id]);
    await rollbackCheckIdle(note.folderPath);
    const again = await readEncryptedNoteResources(note.folderPath, EXT, NB);
    await rollbackCheckIdle(note.folderPath);
    expect(again.resources.map((r) => r.id)).toEqual([a.id, b.id]);
    expect(again.resources[1]).toEqual(b);
    const quarantine = readdirSync(data(note)).filter((n) => n.startsWith('.resguard-quarantine.'));
    expect(quarantine.map((n) => n.replace(/\d+/, 'T')).sort()).toEqual(['.resguard-quarantine.T.bak', '.resguard-quarantine.T.dat']);
    expect(await opCount('RESOURCES_DAT_ROLLBACK_DETECTED')).toBe(before + 1);
  });

  it('never overwrites a list it cannot read', async () => {
    const note = newNote();
    mkdirSync(data(note), { recursive: true });
    writeFileSync(data(note, 'resources.dat'), '{"nonce":"00","ciphertext":"zz"}');
    await expect(saveEncryptedNoteResources(note.folderPath, [], [], EXT, NB)).rejects.toThrow('RESOURCE_SCAN_INCOMPLETE');
    expect(readFileSync(data(note, 'resources.dat'), 'utf8')).toBe('{"nonce":"00","ciphertext":"zz"}');
  });

  it('shows a legacy blob, then serves it from the vcache without decrypting the blob again', async () => {
    const note = newNote();
    const blob = await call('encrypt_note_data', { plaintext: JSON.stringify({ base64: PNG.toString('base64') }), notebookId: NB });
    mkdirSync(data(note, 'le'), { recursive: true });
    const path = data(note, 'le', 'legacy01.dat');
    writeFileSync(path, JSON.stringify(blob));
    const expected = `data:image/png;base64,${PNG.toString('base64')}`;
    expect(await decryptResourceToDataUrl(createResourceViewContext(), path, 'image/png', NB)).toBe(expected);
    expect(sent).toContain('decrypt_note_data');
    await vcacheWritesSettled();
    expect(existsSync(join(root, '.vcache', 'legacy01.dat.bin'))).toBe(true);
    sent.length = 0;
    expect(await decryptResourceToDataUrl(createResourceViewContext(), path, 'image/png', NB)).toBe(expected);
    expect(sent).toContain('load_resource_vcache');
    expect(sent).not.toContain('decrypt_note_data');
  });

  it('rejects the queued decrypts of a closed view with CANCELLED', async () => {
    const note = newNote();
    const paths: string[] = [];
    for (let i = 0; i < 56; i++) {
      const r = (await addEncryptedResourceData(note, `t${i}.txt`, Buffer.from(`text ${i}`), 'text/plain', EXT, null, NB)).resource;
      paths.push(fileOf(note, r));
    }
    const view = createResourceViewContext();
    const all = paths.map((p) => decryptResourceToDataUrl(view, p, 'text/plain', NB).then(() => 'done', (e) => (isCancelledError(e) ? 'cancelled' : `failed: ${e}`)));
    clearDecryptedResourceCache(view);
    const outcome = await Promise.all(all);
    expect(outcome.filter((o) => o === 'cancelled')).toHaveLength(50);
    expect(outcome.filter((o) => o === 'done')).toHaveLength(6);
    await vcacheWritesSettled();
  });

  it('refuses to delete or read outside the note data folder', async () => {
    const note = newNote();
    const outside = join(dir, 'keep.txt');
    writeFileSync(outside, 'keep');
    for (const path of [outside, `${data(note)}/../../../../keep.txt`, `${note.folderPath}/keep.txt`]) {
      expect(await deleteEncryptedResourceFile(path)).toBe(false);
      await expect(decryptResourceToDataUrl(createResourceViewContext(), path, 'text/plain', NB)).rejects.toThrow('unsafe_resource_path');
    }
    expect(readFileSync(outside, 'utf8')).toBe('keep');
  });
});
