// @vitest-environment jsdom
// The main window's editor pane on the real back end: images pasted or picked in the file
// dialog land in a plain note's resources folder, or become encrypted resources of an
// encrypted note listed in its record; the image menu's "add as resource" on an encrypted
// note goes through the store's key state and extension likewise.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Editor } from '@tiptap/core';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { EditorPane } from '../../frame/layout/EditorPane';
import { loadLanguage } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { setWindowStore } from '../../state/store';
import { noteEntryFromMeta, type NoteEntry } from '../../state/noteEntry';
import { notesDbLoadNoteMeta } from '../../client/commands';
import { createNote } from '../../storage/noteBodies';
import type { EncryptedResourceEntry } from '../../storage/resourceTypes';
import { stubLayout } from '../editorTyping';
import { RED_PNG, openKeyedNotebook } from '../encryptedFixture';
import { settleUntil } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { notebookRecord } from '../storeRecords';
import { type Notebook } from '../../vault/registry';
import { scaled } from '../timeouts';

const NB = 'nbPaneImg';
const EXT = '.qmr';
const PNG = Buffer.from(RED_PNG, 'base64');

const PLAIN_NB = 'nbPanePlain';

// The pane showing `note` with its notebook listed (unlocked when encrypted) in a new window store.
async function showInPane(note: NoteEntry, notebook: Notebook) {
  const store = createAppStore(quietStorePorts, null);
  setWindowStore(store);
  store.setState({
    notebooks: [notebook],
    unlockedKeys: note.isEncrypted ? { [note.notebookId]: true } : {},
    selectedNotebookId: note.notebookId,
    notes: [note],
    selectedNoteId: note.id,
  });
  const el = document.createElement('div');
  document.body.append(el);
  const r = createRoot(el);
  await act(async () =>
    r.render(
      createElement(EditorPane, {
        note,
        window: { onTagClick: () => undefined, onNoteLinkClick: () => undefined, insertFromResources: null },
      }),
    ),
  );
  // The editor comes in its own module, fetched when a note is first shown.
  await until(() => el.querySelector('.ProseMirror') !== null);
  const stored = () => (store.getState().notes as NoteEntry[])[0];
  return { store, el, stored, unmount: () => act(async () => r.unmount()) };
}

// The bytes an encrypted resource of the note decrypts to.
async function decrypted(notePath: string, entry: EncryptedResourceEntry): Promise<Buffer> {
  const file = join(notePath, '._data', `res_${String(entry.resShardNum).padStart(4, '0')}`, `${entry.id}${EXT}`);
  const plain = (await call('decrypt_resource_v2', { resourcePath: file, notebookId: NB })) as { bytes_base64: string };
  return Buffer.from(plain.bytes_base64, 'base64');
}

async function until(done: () => boolean) {
  await settleUntil(done, { wrap: (step) => act(step) });
}

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('editor pane images through quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-paneimg-'));
  const root = join(dir, 'vault', 'Enc');
  const plainRoot = join(dir, 'vault', 'Plain');
  const picture = join(dir, 'picked.png');

  beforeAll(async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    stubLayout();
    await loadLanguage('en');
    mkdirSync(root, { recursive: true });
    mkdirSync(plainRoot, { recursive: true });
    writeFileSync(join(plainRoot, '.notebookinfo'), JSON.stringify({ id: PLAIN_NB }));
    writeFileSync(picture, PNG);
    host = await startServe({ barePages: ['index.html'], input: true });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await openKeyedNotebook(root, NB, EXT);
    await S.notesDbOpen(plainRoot, { allowCreate: true });
  }, scaled(60_000));
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  // Pasted as a data image, or picked in the file dialog from the toolbar's image button.
  const put: Record<string, (el: HTMLElement) => Promise<void>> = {
    paste: async (el) => {
      const view = (el.querySelector('.ProseMirror') as unknown as { editor: Editor }).editor.view;
      await act(async () => void view.pasteHTML(`<p><img src="data:image/png;base64,${PNG.toString('base64')}"></p>`));
    },
    pick: async (el) => {
      const dialog = host.nextOutput((l) => l.kind === 'open');
      await act(async () => (el.querySelector('[data-action=insertImage]') as HTMLElement).click());
      host.send({ dialog: (await dialog).dialog, answer: [picture] });
    },
  };

  it.each([
    ['plain', 'paste'],
    ['plain', 'pick'],
    ['encrypted', 'paste'],
    ['encrypted', 'pick'],
  ] as const)('a %s note stores an image put in by %s and its body names it', async (kind, how) => {
    const encrypted = kind === 'encrypted';
    const ref = encrypted ? { id: NB, path: root, isEncrypted: true } : { id: PLAIN_NB, path: plainRoot, isEncrypted: false };
    const made = await createNote(ref, `${kind} ${how}`);
    const entry = noteEntryFromMeta((await notesDbLoadNoteMeta(ref.path, { noteId: made.id }))!, ref);
    const note: NoteEntry = {
      ...entry,
      content: '<p>x</p>',
      ...(encrypted ? { encryptedResources: [], encryptedResourceFolders: [] } : {}),
    };
    const pane = await showInPane(
      note,
      notebookRecord(
        encrypted ? { id: NB, path: root, isLocked: true, encryption: { file_extension: EXT } } : { id: PLAIN_NB, path: plainRoot },
      ),
    );

    await put[how](pane.el);
    const named = /<img src="resources\/images\/(img_[A-Za-z0-9_-]{8}\.png)">/;
    await until(() => named.test(pane.stored().content));
    const name = named.exec(pane.stored().content)![1];
    if (encrypted) {
      const listed = (pane.stored().encryptedResources ?? []) as EncryptedResourceEntry[];
      expect(listed).toEqual([expect.objectContaining({ name, folder: '/images', mimeType: 'image/png', size: PNG.length })]);
      expect(await decrypted(note.path, listed[0])).toEqual(PNG);
      expect(() => readdirSync(join(note.path, 'resources', 'images'))).toThrow();
      // Shown again from its stored body: the image comes from the list, under the notebook's extension.
      const stored = pane.stored();
      await pane.unmount();
      const again = await showInPane(stored, notebookRecord({ id: NB, path: root, isLocked: true, encryption: { file_extension: EXT } }));
      const shownSrc = () => again.el.querySelector('[data-testid="note-body"] img:not(.ProseMirror-separator)')?.getAttribute('src') ?? '';
      await until(() => shownSrc().includes('res='));
      expect(shownSrc()).toContain(`res=${encodeURIComponent(listed[0].id + EXT)}`);
      await again.unmount();
      return;
    } else {
      expect(readdirSync(join(note.path, 'resources', 'images'))).toEqual([name]);
      expect(readFileSync(join(note.path, 'resources', 'images', name))).toEqual(PNG);
    }
    await pane.unmount();
  });

  it('adds a shown image of an encrypted note to its resources from the image menu', async () => {
    const ref = { id: NB, path: root, isEncrypted: true };
    const made = await createNote(ref, 't');
    const entry = noteEntryFromMeta((await notesDbLoadNoteMeta(root, { noteId: made.id }))!, ref);
    const note: NoteEntry = {
      ...entry,
      content: `<p><img src="data:image/png;base64,${PNG.toString('base64')}"></p>`,
      encryptedResources: [],
      encryptedResourceFolders: [],
    };
    const { el, stored, unmount } = await showInPane(
      note,
      notebookRecord({ id: NB, path: root, isLocked: true, encryption: { file_extension: EXT } }),
    );
    const img = el.querySelector('[data-testid="note-body"] img:not(.ProseMirror-separator)')!;
    expect(img).not.toBeNull();
    await act(async () => void img.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
    const item = [...document.querySelectorAll('[data-testid="image-menu"] [role="menuitem"]')].find(
      (m) => m.textContent === 'Add to resources',
    ) as HTMLElement;
    await act(async () => item.click());
    const listed = () => (stored().encryptedResources ?? []) as EncryptedResourceEntry[];
    await until(() => listed().length > 0);

    const [added] = listed();
    expect(added).toMatchObject({ mimeType: 'image/png', size: PNG.length });
    expect(added.name).toMatch(/^img_\d+\.png$/);
    expect(await decrypted(note.path, added)).toEqual(PNG);
    await unmount();
  });
});
