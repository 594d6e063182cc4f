// @vitest-environment jsdom
// The picture of a note row on the real back end: an encrypted note's thumbnail resource is
// made and decrypted while the notebook is unlocked, and a source that fails is not asked
// for again in the window.

import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { RowThumbnailView, type RowThumbnailNotebook } from '../../organise/RowThumbnail';
import type { NoteEntry } from '../../state/noteEntry';
import { addEncryptedResourceData } from '../../storage/resources';
import { RED_PNG } from '../encryptedFixture';
import { settle, settleUntil } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

const NB = 'nbThumb1';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('row thumbnails through quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-rowthumb-'));
  const root = join(dir, 'NB');
  const sent: string[] = [];
  let count = 0;

  beforeAll(async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    mkdirSync(root, { recursive: true });
    host = await startServe({ barePages: ['index.html'] });
    const real = await host.connect('/');
    setBridge({
      invoke(cmd, args) {
        sent.push(cmd);
        return real.invoke(cmd, args);
      },
      listen: (e, h) => real.listen(e, h),
      emit: (e, p, t) => real.emit(e, p, t),
    });
    await call('grant_fs_scope', { path: dir });
    await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  /** An encrypted note holding one picture resource, as its list entry names it. */
  async function pictureNote(): Promise<{ note: NoteEntry; resourceFile: string }> {
    const id = `note${String(++count).padStart(4, '0')}`;
    const folderPath = join(root, 'shard_0001', id);
    mkdirSync(folderPath, { recursive: true });
    const { resource } = await addEncryptedResourceData(
      { id, folderPath, encryptedResources: [], encryptedResourceFolders: [] },
      'red.png',
      Buffer.from(RED_PNG, 'base64'),
      'image/png',
      '.dat',
      null,
      NB,
    );
    const note = {
      id,
      notebookId: NB,
      title: '',
      content: '',
      preview: '',
      path: folderPath,
      thumbnailResourceId: resource.id,
      encryptedResources: [resource],
      encryptedResourceFolders: [],
    } as unknown as NoteEntry;
    return { note, resourceFile: join(folderPath, '._data', 'res_0001', `${resource.id}.dat`) };
  }

  async function render(
    note: NoteEntry,
    notebook: RowThumbnailNotebook,
  ): Promise<{ img: () => HTMLImageElement | null; close: () => void }> {
    const el = document.createElement('div');
    document.body.append(el);
    const r = createRoot(el);
    await act(async () => r.render(createElement(RowThumbnailView, { note, notebook, className: 'thumb' })));
    return { img: () => el.querySelector('img'), close: () => act(() => r.unmount()) };
  }
  async function until(done: () => boolean): Promise<void> {
    await settleUntil(done, { wrap: (step) => act(step) });
  }
  const notebook = (unlocked: boolean): RowThumbnailNotebook => ({ id: NB, path: root, encrypted: true, unlocked, fileExtension: '.dat' });

  it('decrypts the thumbnail of an unlocked notebook, shows nothing while locked', async () => {
    const { note, resourceFile } = await pictureNote();
    const locked = await render(note, notebook(false));
    await act(() => settle(5));
    expect(locked.img()).toBeNull();
    locked.close();

    const open = await render(note, notebook(true));
    await until(() => open.img() !== null);
    expect(open.img()!.getAttribute('src')).toMatch(/^data:image\/(jpeg|png);base64,/);
    expect(existsSync(resourceFile.replace(/\.dat$/, '_th.dat'))).toBe(true);
    open.close();
  });

  it('asks once for a source that failed', async () => {
    const { note, resourceFile } = await pictureNote();
    rmSync(resourceFile);
    sent.length = 0;
    const first = await render(note, notebook(true));
    await until(() => sent.length > 0);
    await act(() => settle(20));
    expect(first.img()).toBeNull();
    first.close();
    const asked = sent.length;
    expect(asked).toBeGreaterThan(0);
    const again = await render(note, notebook(true));
    await act(() => settle(20));
    expect(again.img()).toBeNull();
    expect(sent.length).toBe(asked);
    again.close();
  });
});
