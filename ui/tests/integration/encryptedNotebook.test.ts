// An unlocked encrypted notebook against the real back end: the first database of one
// without notes, and the thumbnail pass over its encrypted images (one image at a time, a
// failing one skipped, ending once the notebook locks or the set-up is cancelled).

import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { makeEncryptedThumbnails } from '../../client/thumbnails';
import { setNotebookInfoEditor } from '../../client/mirrorReconcile';
import { editNotebookInfoFile } from '../../vault/notebookInfo';
import { migrateNotebookToSqlite } from '../../vault/noteMigrations';
import * as S from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { mapNotebookInfoToNotebook, type Notebook } from '../../vault/registry';
import { quietStorePorts } from '../unit/recordingBridge';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { FIXTURE_TOOL, encryptRedPicture } from '../encryptedFixture';
import { scaled } from '../timeouts';

// True on the first call only.
const firstOnly = () => {
  let first = true;
  return () => {
    const was = first;
    first = false;
    return was;
  };
};

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) ||
    skipWithout(existsSync(FIXTURE_TOOL), `the fixture program at ${FIXTURE_TOOL}`),
)('encrypted notebook through quillmar --serve', () => {
  let host: ServeHandle;
  const work = mkdtempSync(join(tmpdir(), 'quillmar-encthumbs-'));
  const root = join(work, 'nb');
  const res = join(root, 'shard_0001', 'note0001', '._data', 're');
  const image = (n: string) => ({ encSourcePath: join(res, `${n}.png`), destPath: join(res, `${n}_th.png`) });
  const [a, b, gone] = [image('a'), image('b'), image('gone')];

  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider((_p, _k, id) => (id ? { kind: 'unlocked-notebook', notebookId: id } : { kind: 'plain' }));
    const unlock = encryptRedPicture(work, a.encSourcePath, 'nb');
    // A second image under the same key.
    copyFileSync(a.encSourcePath, b.encSourcePath);
    await call('grant_fs_scope', { path: work });
    await call('register_notebook_root', { notebookId: 'nb', rootPath: root });
    await call('unlock_with_password_and_register', unlock as never);
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it('builds an empty, validated database for an encrypted notebook without notes, and refuses one without a key', async () => {
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: 'nb', encryption: { file_extension: '.enc' } }));
    await expect(migrateNotebookToSqlite(root, null, true, '.enc')).rejects.toThrow('notebook_key_unresolved');
    await expect(migrateNotebookToSqlite(root, 'nb', true, '')).rejects.toThrow('暗号化ブックの移行には fileExt が必要です');
    expect(existsSync(join(root, 'notes.db'))).toBe(false);
    await migrateNotebookToSqlite(root, 'nb', true, '.enc');
    expect(existsSync(join(root, 'notes.db'))).toBe(true);
    expect(await call('notes_db_validate', { notebookPath: root, expectedCount: 0 })).toBe(true);
  });

  it('seals the settings of an unlocked notebook and changes only the mask of a locked one', async () => {
    const info = join(root, '.notebookinfo');
    writeFileSync(info, JSON.stringify({ id: 'nb', name: 'old', encryption: { file_extension: '.enc' } }));
    const store = createAppStore(quietStorePorts, null);
    store.setState({
      vaultPath: work,
      notebooks: [mapNotebookInfoToNotebook(work, 'nb', JSON.parse(readFileSync(info, 'utf8')))],
      unlockedKeys: { nb: true },
    });
    await store.getState().updateNotebookSpacing('nb', { name: 'Secret', lineSpacing: 'tight' });
    expect(store.getState().error).toBeNull();
    const sealed = JSON.parse(readFileSync(info, 'utf8')) as { name?: string; lineSpacing?: string; encryption: Record<string, never> };
    expect([sealed.name, sealed.lineSpacing]).toEqual([undefined, undefined]);
    expect(await call('decrypt_note_data', { blob: sealed.encryption.encrypted_name, notebookId: 'nb' })).toBe('Secret');
    expect(await call('decrypt_note_data', { blob: sealed.encryption.encrypted_line_spacing, notebookId: 'nb' })).toBe('tight');
    expect((store.getState().notebooks as Notebook[])[0]).toMatchObject({ name: 'Secret', lineSpacing: 'tight' });

    // Another window changes a sealed setting: a refresh decrypts what changed, and keeps a
    // known value where the new one is not an accepted one.
    const seal = (text: string) => call('encrypt_note_data', { plaintext: text, notebookId: 'nb' });
    writeFileSync(
      info,
      JSON.stringify({
        ...sealed,
        encryption: { ...sealed.encryption, encrypted_theme: await seal('diary'), encrypted_line_spacing: await seal('roomy') },
      }),
    );
    await store.getState().refreshNotebooks();
    expect((store.getState().notebooks as Notebook[])[0]).toMatchObject({ name: 'Secret', theme: 'diary', lineSpacing: 'tight' });

    store.setState({ unlockedKeys: {} });
    await store.getState().updateNotebookSpacing('nb', { name: 'Ignored', maskName: 'Shown' });
    const masked = JSON.parse(readFileSync(info, 'utf8')) as Record<string, unknown>;
    expect(masked).toMatchObject({ mask_name: 'Shown' });
    expect(masked.name).toBeUndefined();
    expect((store.getState().notebooks as Notebook[])[0]).toMatchObject({ name: 'Shown', maskName: 'Shown' });
  });

  it('makes each thumbnail in turn, moves past a failing image, and stops once the notebook locks or the set-up is cancelled', async () => {
    // The flag another window left set is cleared before the pass starts.
    await call('cancel_thumbnail_generation', {});
    expect(await makeEncryptedThumbnails('nb', [gone, a, b], { cancelled: () => false, stillUnlocked: () => true })).toBe(2);
    expect(readFileSync(a.destPath).length).toBeGreaterThan(0);
    expect(existsSync(b.destPath)).toBe(true);

    for (const [name, hooks] of [
      ['locked', { cancelled: () => false, stillUnlocked: firstOnly() }],
      [
        'cancelled',
        {
          cancelled: (
            (first) => () =>
              !first()
          )(firstOnly()),
          stillUnlocked: () => true,
        },
      ],
    ] as const) {
      for (const x of [a, b]) rmSync(x.destPath, { force: true });
      expect(await makeEncryptedThumbnails('nb', [a, b], hooks), name).toBe(1);
      expect([existsSync(a.destPath), existsSync(b.destPath)], name).toEqual([true, false]);
    }
  });

  it("keeps an unlocked notebook's pins sealed inside its encryption record, in `.pinindex` too, and changes nothing while locked", async () => {
    const info = join(root, '.notebookinfo');
    writeFileSync(info, JSON.stringify({ id: 'nb', encryption: { file_extension: '.enc' } }));
    const store = createAppStore(quietStorePorts, null);
    store.setState({
      vaultPath: work,
      notebooks: [mapNotebookInfoToNotebook(work, 'nb', JSON.parse(readFileSync(info, 'utf8')))],
      unlockedKeys: { nb: true },
    });
    const sealedPins = async () => {
      const written = JSON.parse(readFileSync(info, 'utf8')) as Record<string, unknown> & { encryption: Record<string, never> };
      expect([written.pinnedNoteIds, written.encrypted_pinned_note_ids]).toEqual([undefined, undefined]);
      return JSON.parse(
        await call('decrypt_note_data', { blob: written.encryption.encrypted_pinned_note_ids, notebookId: 'nb' }),
      ) as string[];
    };
    await store.getState().togglePinNotesBatch(['n1', 'n2'], 'nb', null);
    expect(store.getState().error).toBeNull();
    expect(await sealedPins()).toEqual(['n1', 'n2']);
    expect((store.getState().notebooks as Notebook[])[0]).toMatchObject({
      pinnedNoteIds: ['n1', 'n2'],
      encryption: {
        file_extension: '.enc',
        encrypted_pinned_note_ids: JSON.parse(readFileSync(info, 'utf8')).encryption.encrypted_pinned_note_ids,
      },
    });
    const mirror = await call('decrypt_mirror_data', { blob: JSON.parse(readFileSync(join(root, '.pinindex'), 'utf8')), notebookId: 'nb' });
    expect(JSON.parse((mirror as { plaintext: string }).plaintext).pins.map((p: { noteId: string }) => p.noteId)).toEqual(['n1', 'n2']);

    // Another copy of the settings lost the pins: the reconcile brings them back from `.pinindex`.
    setNotebookInfoEditor(editNotebookInfoFile);
    const written = JSON.parse(readFileSync(info, 'utf8')) as { encryption: Record<string, unknown> };
    writeFileSync(
      info,
      JSON.stringify({
        ...written,
        encryption: {
          ...written.encryption,
          encrypted_pinned_note_ids: await call('encrypt_note_data', { plaintext: '[]', notebookId: 'nb' }),
        },
      }),
    );
    await store.getState().reconcilePinsForNotebook('nb');
    expect(await sealedPins()).toEqual(['n1', 'n2']);
    setNotebookInfoEditor(null);

    const before = readFileSync(info, 'utf8');
    store.setState({ unlockedKeys: {} });
    await store.getState().togglePinNote('n1', 'nb');
    expect(readFileSync(info, 'utf8')).toBe(before);
  });
});
