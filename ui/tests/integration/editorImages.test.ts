// Images the editor adds to an encrypted note, against the real back end: the bytes become
// an encrypted resource in "/images" and the body stores its reference, never a plain file.
// And the image menu's "add as resource" for plain and encrypted notes, checked on disk.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { addEncryptedImageResource, addPlainImageResource, prepareImageDrag, storeEncryptedImage } from '../../storage/noteImages';
import type { EditorNote } from '../../editor/noteEditor';
import { displayToStored } from '../../editor/displayHtml';
import { localFileUrl } from '../../storage/storedHtml';
import { vaultResourceUrl } from '../../client/vaultUrl';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'editor images of encrypted notes through quillmar --serve',
  () => {
    let host: ServeHandle;
    let dir: string;
    let root: string;

    beforeAll(async () => {
      dir = mkdtempSync(join(tmpdir(), 'quillmar-edimg-'));
      root = join(dir, 'vault', 'Secret');
      mkdirSync(root, { recursive: true });
      host = await startServe({ barePages: ['index.html'] });
      setBridge(await host.connect('/'));
      await call('grant_fs_scope', { path: dir });
      const key = await call('create_and_register_notebook_key', { notebookId: 'nbSec001', password: 'pw' });
      writeFileSync(
        join(root, '.notebookinfo'),
        JSON.stringify({ id: 'nbSec001', encryption: { recovery_wrapped_key: key.recovery_wrapped_key } }),
      );
    }, scaled(60_000));
    afterAll(async () => {
      setBridge(null);
      await host?.stop();
      rmSync(dir, { recursive: true, force: true });
    });

    it('encrypts the image into the note and maps its data URL to the stored reference', async () => {
      const path = join(root, 'shard_0001', 'encNote1');
      mkdirSync(path, { recursive: true });
      const note: EditorNote = {
        id: 'encNote1',
        notebookId: 'nbSec001',
        title: '',
        content: '<p></p>',
        tags: [],
        path,
        isEncrypted: true,
        encryptedResources: [],
      };
      const target = { notebookId: 'nbSec001', fileExtension: '.dat', unlocked: true, resources: [], folders: [] };
      const stored = await storeEncryptedImage(note, target, new Uint8Array(PNG), 'image/png');
      expect(stored.reference).toMatch(/^resources\/images\/img_[A-Za-z0-9_-]{8}\.png$/);
      expect(stored.added.resource).toMatchObject({ folder: '/images', mimeType: 'image/png', size: PNG.length, resShardNum: 1 });
      expect(stored.added.newFolder).toMatchObject({ path: '/images' });
      const file = join(path, '._data', 'res_0001', `${stored.added.resource.id}.dat`);
      expect(readFileSync(file).includes(PNG)).toBe(false);
      expect(readdirSync(path)).toEqual(['._data']);
      const ctx = {
        noteId: note.id,
        notebookId: 'nbSec001',
        folderPath: path,
        isEncrypted: true,
        displayMap: new Map([[stored.displayUrl, stored.reference]]),
      };
      expect(displayToStored(`<p><img src="${stored.displayUrl}"></p>`, ctx)).toBe(`<p><img src="${stored.reference}"></p>`);

      await expect(storeEncryptedImage(note, { ...target, unlocked: false }, new Uint8Array(PNG), 'image/png')).rejects.toThrow(
        'notebook locked',
      );
      await expect(storeEncryptedImage(note, { ...target, fileExtension: null }, new Uint8Array(PNG), 'image/png')).rejects.toThrow(
        'notebook locked',
      );
    });

    it("adds a shown image to a plain note's resources, asking before it replaces a file", async () => {
      const path = join(dir, 'Plain', 'shard_0001', 'plnNote1');
      mkdirSync(join(path, 'resources', 'images'), { recursive: true });
      writeFileSync(join(path, 'resources', 'images', 'pic.png'), PNG);
      writeFileSync(join(path, 'resources', 'root.png'), PNG);
      const note: EditorNote = {
        id: 'plnNote1',
        notebookId: 'nbPln001',
        title: '',
        content: '<p></p>',
        tags: [],
        path,
        isEncrypted: false,
      };
      const dataUrl = `data:image/png;base64,${PNG.toString('base64')}`;
      const other = Buffer.from([1, 2, 3]);
      writeFileSync(join(path, 'resources', 'taken.png'), other);
      writeFileSync(join(dir, 'taken.png'), PNG);
      const cases = [
        {
          name: 'an image of the note',
          src: localFileUrl(join(path, 'resources', 'images', 'pic.png')),
          confirm: true,
          want: 'pic.png',
          asked: false,
          created: true,
        },
        {
          name: 'already in the root',
          src: localFileUrl(join(path, 'resources', 'root.png')),
          confirm: true,
          want: 'root.png',
          asked: false,
          created: false,
        },
        { name: 'a data URL', src: dataUrl, confirm: true, want: 'img_1234.png', asked: false, created: true },
        { name: 'a name taken, kept', src: localFileUrl(join(dir, 'taken.png')), confirm: false, want: null, asked: true, created: false },
        {
          name: 'a name taken, replaced',
          src: localFileUrl(join(dir, 'taken.png')),
          confirm: true,
          want: 'taken.png',
          asked: true,
          created: false,
        },
      ];
      for (const c of cases) {
        let asked = false;
        const before = readFileSync(join(path, 'resources', 'taken.png'));
        const added = await addPlainImageResource(note, c.src, null, () => ((asked = true), c.confirm), 1234);
        const name = added?.name ?? null;
        expect([name, asked, added?.created ?? false], c.name).toEqual([c.want, c.asked, c.created]);
        if (name) expect(readFileSync(join(path, 'resources', name)), c.name).toEqual(PNG);
        else expect(readFileSync(join(path, 'resources', 'taken.png')), c.name).toEqual(before);
      }
    });

    it('adds a shown image of an encrypted note as a resource in the root folder, unless it is one', async () => {
      const path = join(root, 'shard_0001', 'encNote2');
      mkdirSync(path, { recursive: true });
      const note: EditorNote = {
        id: 'encNote2',
        notebookId: 'nbSec001',
        title: '',
        content: '<p></p>',
        tags: [],
        path,
        isEncrypted: true,
        encryptedResources: [],
      };
      const target = { notebookId: 'nbSec001', fileExtension: '.dat', unlocked: true, resources: [], folders: [] };
      const dataUrl = `data:image/png;base64,${PNG.toString('base64')}`;
      const added = (await addEncryptedImageResource(note, target, dataUrl, null, 1234))!;
      expect(added.resource).toMatchObject({ name: 'img_1234.png', mimeType: 'image/png', size: PNG.length });
      expect(added.resource.folder).toBeUndefined();
      expect(added.newFolder).toBeUndefined();
      const file = join(path, '._data', `res_000${added.resource.resShardNum}`, `${added.resource.id}.dat`);
      expect(readFileSync(file).includes(PNG)).toBe(false);
      // Named after its stored reference when the view knows it.
      expect((await addEncryptedImageResource(note, target, dataUrl, 'resources/images/img_abcdefgh.png'))!.resource.name).toBe(
        'img_abcdefgh.png',
      );
      expect(
        await addEncryptedImageResource(note, target, vaultResourceUrl({ res: 'x.dat', k: 'nbSec001', n: 'shard_0001/encNote2' }), null),
      ).toBeNull();
      await expect(addEncryptedImageResource(note, { ...target, unlocked: false }, dataUrl, null)).rejects.toThrow('notebook locked');
    });

    it('hands a dragged image to the loopback drag server under its own name', async () => {
      const file = join(dir, 'drag me.png');
      writeFileSync(file, PNG);
      const drag = await prepareImageDrag(localFileUrl(file), null);
      expect(drag).toMatchObject({ mime: 'image/png', name: 'drag me.png' });
      expect(drag.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/drag\/[^/]+\/drag%20me\.png$/);
      const served = await fetch(drag.url);
      expect(Buffer.from(await served.arrayBuffer())).toEqual(PNG);
    });
  },
);
