// @vitest-environment jsdom
// The main window's editor pane on the real back end: the image menu's "add as resource" on
// an encrypted note reaches the store, whose key state and extension turn the shown image
// into an encrypted resource of the note, listed in its record.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { EditorPane } from '../../frame/layout/EditorPane';
import { loadLanguage } from '../../frame/i18n/translator';
import { createAppStore, setWindowStore } from '../../frame/store';
import { noteEntryFromMeta, type NoteEntry } from '../../organise/noteEntry';
import { notesDbLoadNoteMeta } from '../../client/commands';
import { createNote } from '../../storage/noteBodies';
import type { EncryptedResourceEntry } from '../../storage/resourceTypes';
import { stubLayout } from '../editorTyping';
import { RED_PNG, openKeyedNotebook } from '../encryptedFixture';
import { settle } from '../manualClock';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';

const NB = 'nbPaneImg';
const EXT = '.qmr';
const PNG = Buffer.from(RED_PNG, 'base64');

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('editor pane images of encrypted notes through quillmar --serve', () => {
  let host: ServeHandle;
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-paneimg-'));
  const root = join(dir, 'vault', 'Enc');

  beforeAll(async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    stubLayout();
    await loadLanguage('en');
    mkdirSync(root, { recursive: true });
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await openKeyedNotebook(root, NB, EXT);
  }, 60_000);
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('adds a shown image of an encrypted note to its resources from the image menu', async () => {
    const ref = { id: NB, path: root, isEncrypted: true };
    const made = await createNote(ref, 't');
    const entry = noteEntryFromMeta((await notesDbLoadNoteMeta(root, { noteId: made.id }))!, ref);
    const note: NoteEntry = { ...entry, content: `<p><img src="data:image/png;base64,${PNG.toString('base64')}"></p>`, encryptedResources: [], encryptedResourceFolders: [] };
    const store = createAppStore(quietStorePorts, null);
    setWindowStore(store);
    store.setState({ notebooks: [{ id: NB, path: root, isLocked: true, encryption: { file_extension: EXT } }], unlockedKeys: { [NB]: true }, selectedNotebookId: NB, notes: [note], selectedNoteId: note.id });

    const el = document.createElement('div');
    document.body.append(el);
    const r = createRoot(el);
    await act(async () => r.render(createElement(EditorPane, { note })));
    const img = el.querySelector('[data-testid="note-body"] img:not(.ProseMirror-separator)')!;
    expect(img).not.toBeNull();
    await act(async () => void img.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
    const item = [...document.querySelectorAll('[data-testid="image-menu"] [role="menuitem"]')].find((m) => m.textContent === 'Add to resources') as HTMLElement;
    await act(async () => item.click());
    const listed = () => ((store.getState().notes as NoteEntry[])[0].encryptedResources ?? []) as EncryptedResourceEntry[];
    for (let i = 0; i < 400 && listed().length === 0; i++) await act(() => settle(1));

    const [added] = listed();
    expect(added).toMatchObject({ mimeType: 'image/png', size: PNG.length });
    expect(added.name).toMatch(/^img_\d+\.png$/);
    const file = join(note.path, '._data', `res_${String(added.resShardNum).padStart(4, '0')}`, `${added.id}${EXT}`);
    const plain = (await call('decrypt_resource_v2', { resourcePath: file, notebookId: NB })) as { bytes_base64: string };
    expect(Buffer.from(plain.bytes_base64, 'base64')).toEqual(PNG);
    await act(async () => r.unmount());
  });
});
