// @vitest-environment jsdom
// The Markdown exports of encrypted notes through the real `quillmar --serve`: images found by
// folder and name (also from their display addresses) and decrypted beside the file, every
// resource of a note decrypted into attachments/ under a plain name, and a locked notebook's
// encrypted notes skipped.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { vaultResourceUrl } from '../../client/vaultUrl';
import { loadLanguage, translate } from '../../i18n/translator';
import { exportFullNotebook } from '../../features/exportNotebook';
import { exportSingleNote } from '../../features/exportSingleNote';
import type { NoteEntry } from '../../state/noteEntry';
import { addEncryptedResourceData } from '../../storage/resources';
import type { EncryptedResourceFolderEntry, ResourceNote } from '../../storage/resourceTypes';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

const NB = 'nbExp001';
const EXT = '.dat';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('markdown exports of encrypted notes', () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-md-enc-'));
  const root = join(dir, 'NB');
  const folder = join(root, 'shard_0001', 'encnote1');
  let host: ServeHandle;
  let note: NoteEntry;

  beforeAll(async () => {
    await loadLanguage('en');
    host = await startServe({ barePages: ['index.html'], input: true });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
    mkdirSync(folder, { recursive: true });
    const record: ResourceNote = { id: 'encnote1', folderPath: folder, encryptedResources: [], encryptedResourceFolders: [] };
    const folders: EncryptedResourceFolderEntry[] = [];
    const add = async (name: string, bytes: Buffer, at: string) => {
      const added = await addEncryptedResourceData(record, name, bytes, 'image/png', EXT, at, NB);
      if (added.newFolder) folders.push(added.newFolder);
      record.encryptedResources!.push(added.resource);
      record.encryptedResourceFolders = folders;
      return added.resource;
    };
    await add('a.png', PNG, '/images');
    const inX = await add('a.png', Buffer.concat([PNG, Buffer.from('second')]), '/x');
    // A name that would climb out of attachments/ if written as it is.
    await add('../up.txt', Buffer.from('up'), '/');
    const shown = vaultResourceUrl({ res: `${inX.id}${EXT}`, k: NB, n: 'shard_0001/encnote1' }, '/vault/');
    note = {
      id: 'encnote1',
      notebookId: NB,
      title: 'Secret',
      preview: '',
      content: `<p><img src="resources/images/a.png"><img src="${shown}"><img src="resources/x/a.png"></p>`,
      path: folder,
      notePath: '',
      isEncrypted: true,
      memberFolioIds: [],
      encryptedResources: record.encryptedResources!,
      encryptedResourceFolders: folders,
    } as unknown as NoteEntry;
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('decrypts the images of one note beside its file, a shown address and its stored path sharing one name', async () => {
    const out = join(dir, 'single');
    mkdirSync(out);
    await exportSingleNote(note, { destPath: join(out, 'secret.md'), notebookPath: root, notebookId: NB, fileExt: EXT });
    const md = readFileSync(join(out, 'secret.md'), 'utf8');
    expect(md).toBe('---\ntitle: "Secret"\n---\n\n![](resources/images/a.png)![](resources/images/a_2.png)![](resources/images/a_2.png)');
    expect(readdirSync(join(out, 'resources', 'images')).sort()).toEqual(['a.png', 'a_2.png']);
    expect(readFileSync(join(out, 'resources', 'images', 'a.png'))).toEqual(PNG);
    expect(readFileSync(join(out, 'resources', 'images', 'a_2.png')).toString()).toContain('second');
  });

  const exportInto = async (out: string, unlocked: boolean, expected: string) => {
    mkdirSync(out);
    const message = host.nextOutput((l) => typeof l.dialog === 'number');
    const running = exportFullNotebook([note], { id: NB, name: 'Vault book' }, [], 'en', {
      notebookPath: root,
      notebookUnlocked: unlocked,
      destDir: out,
    });
    const shown = await message;
    expect(shown).toMatchObject({ kind: 'message', title: 'Quillmar', message: expected });
    host.send({ dialog: shown.dialog, answer: true });
    await running;
  };

  it('decrypts every resource of an unlocked note into attachments/ under plain names', async () => {
    const out = join(dir, 'book');
    await exportInto(out, true, translate('en', 'export.done_message', { n: 1 }));
    expect(readdirSync(join(out, 'Secret', 'attachments')).sort()).toEqual(['.._up.txt', 'a.png', 'a_2.png']);
    expect(readFileSync(join(out, 'Secret', 'attachments', '.._up.txt'), 'utf8')).toBe('up');
    expect(readdirSync(out).sort()).toEqual(['.quillmar_manifest.json', 'Secret']);
    expect(readFileSync(join(out, 'Secret', 'note.md'), 'utf8')).toContain('![](attachments/a.png)');
  });

  it('skips the encrypted notes of a locked notebook and says so', async () => {
    const out = join(dir, 'locked');
    await exportInto(out, false, translate('en', 'export.skipped_message', { n: 0, skipped: 1 }));
    expect(readdirSync(out)).toEqual(['.quillmar_manifest.json']);
    expect(JSON.parse(readFileSync(join(out, '.quillmar_manifest.json'), 'utf8'))).toMatchObject({ notes: [], incompleteAttachments: 0 });
  });
});
