// The store's vault actions on the real back end: opening the remembered vault, creating,
// reordering and deleting notebooks, and an order file of a newer version.

import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { call } from '../../client/invoke';
import { resetVaultPrefsCache, saveVaultPrefsPatch } from '../../client/vaultPrefs';
import { translate } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { saveWindowOf } from '../../storage/save';
import { noteKey } from '../../storage/saveBase';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { notebookIds, serveVaultStores } from '../vaultStores';
import { scaled } from '../timeouts';

const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('vault store actions through quillmar --serve', () => {
  const served = serveVaultStores('quillmar-vaultstore-');
  const { root, openStore } = served;
  const ids = notebookIds;

  it('creates, reorders and deletes notebooks, keeping the store and the files in step', async () => {
    const vault = join(root, 'a');
    mkdirSync(vault);
    const store = await openStore(vault);
    expect(store.getState()).toMatchObject({ vaultPath: vault, isLoaded: true, error: null, vaultMissing: false });
    expect(readFileSync(join(vault, 'README.txt'), 'utf8')).toContain('This folder is managed by Quillmar.');

    const a = (await store.getState().createNewNotebook('A'))!;
    const b = (await store.getState().createNewNotebook('B', 'diary', '📔', '#000000'))!;
    expect(readJson(join(vault, b.id, '.notebookinfo'))).toMatchObject({ name: 'B', theme: 'diary', emoji: '📔', coverColor: '#000000' });
    await store.getState().reorderNotebooks([b.id, a.id]);
    expect(ids(store)).toEqual([b.id, a.id]);
    expect(readJson(join(vault, 'manifest.json')).order).toEqual([b.id, a.id]);

    await saveVaultPrefsPatch({ lastActiveNotebookId: b.id, lastSession: { [b.id]: { folioId: 'f' }, [a.id]: { folioId: 'g' } } });
    store.setState({ lastSession: { [b.id]: { folioId: 'f' }, [a.id]: { folioId: 'g' } } });
    expect(await store.getState().deleteNotebook(b.id)).toBe(true);
    expect(ids(store)).toEqual([a.id]);
    expect(readdirSync(join(vault, '.trash'))).toEqual([expect.stringMatching(new RegExp(`^nb_${b.id}_\\d+$`))]);
    expect(readJson(join(vault, 'manifest.json')).order).toEqual([a.id]);
    const prefs = readJson(join(vault, '.vault-prefs.json'));
    expect(prefs.lastActiveNotebookId).toBe(a.id);
    expect(prefs.lastSession).toEqual({ [a.id]: { folioId: 'g' } });

    // A reload finds the same notebooks and restores the last one.
    const again = await openStore(vault);
    expect(ids(again)).toEqual([a.id]);
    expect(again.getState().selectedNotebookId).toBe(a.id);
  });

  it('keeps an order file of a newer version as it is and says so when reordering', async () => {
    const vault = join(root, 'future');
    for (const id of ['NBone001', 'NBtwo002']) {
      mkdirSync(join(vault, id), { recursive: true });
      writeFileSync(join(vault, id, '.notebookinfo'), JSON.stringify({ id, name: id }));
    }
    const text = JSON.stringify({ version: '3', order: ['NBtwo002'] });
    writeFileSync(join(vault, 'manifest.json'), text);
    const store = await openStore(vault);
    expect(ids(store)).toEqual(['NBtwo002', 'NBone001']);
    expect(store.getState().manifestIssue).toEqual({ reason: 'unsupported_version', rebuildable: false, dismissed: false });
    await store.getState().reorderNotebooks(['NBone001', 'NBtwo002']);
    expect(store.getState().error).toBe(translate('en', 'manifest.reorderFailedFuture'));
    expect(await store.getState().rebuildManifestOrder()).toBe('not_rebuildable');
    expect(readFileSync(join(vault, 'manifest.json'), 'utf8')).toBe(text);
  });

  it('starts the last notebook with the bodies of its fresh content caches', async () => {
    const vault = join(root, 'warm');
    const nb = join(vault, 'WARM0001');
    mkdirSync(nb, { recursive: true });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'WARM0001', name: 'w' }));
    const now = Date.now();
    const notes = [
      ['fresh001', now - 1000, '<p>cached fresh</p>'],
      ['stale001', now + 10_000, '<p>cached stale</p>'],
      ['blank001', now - 1000, '<p></p>'],
    ] as const;
    await call('grant_fs_scope', { path: vault });
    await call('notes_db_open', { notebookPath: nb, allowCreate: true });
    const row = (id: string, updated: number) => ({
      id,
      title: id,
      content: '',
      tags: '[]',
      theme: '',
      is_pinned: false,
      folio_id: null,
      sort_order: null,
      thumbnail_src: null,
      created_at: 1,
      updated_at: updated,
    });
    await call('notes_db_bulk_insert', { notebookPath: nb, rows: notes.map(([id, updated]) => row(id, updated)) });
    await call('notes_db_close', { notebookPath: nb });
    for (const [id, , body] of notes) {
      mkdirSync(join(nb, 'shard_0001', id, '._data'), { recursive: true });
      writeFileSync(join(nb, 'shard_0001', id, '.content_cache'), JSON.stringify({ content: body }));
    }
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'WARM0001' }));
    const store = await openStore(vault);
    expect(store.getState().selectedNotebookId).toBe('WARM0001');
    const contentOf = (id: string) => (store.getState().notes as { id: string; content?: string }[]).find((n) => n.id === id)?.content;
    await expect.poll(() => contentOf('fresh001'), { timeout: scaled(10_000) }).toBe('<p>cached fresh</p>');
    // The save pipeline keys its maps and bases by notebook and note.
    const key = noteKey('WARM0001', 'fresh001');
    expect(store.getState()._savedContentMap[key]).toBe('<p>cached fresh</p>');
    expect(saveWindowOf(store).registry.epochOf(key)).toBeGreaterThan(0);
    // List entries carry the empty text while their bodies are not loaded.
    expect(contentOf('stale001')).toBe('');
    expect(contentOf('blank001')).toBe('');
  });

  it('loads only its own notebook in a note window, and the whole vault without one', async () => {
    const vault = join(root, 'window');
    for (const id of ['WINone01', 'WINtwo02']) {
      mkdirSync(join(vault, id), { recursive: true });
      writeFileSync(join(vault, id, '.notebookinfo'), JSON.stringify({ id, name: id }));
    }
    // The body is damaged, its backup is not.
    writeFileSync(join(vault, 'WINtwo02', '.notebookinfo'), '{broken');
    writeFileSync(join(vault, 'WINtwo02', '.notebookinfo.bak'), JSON.stringify({ id: 'WINtwo02', name: 'from backup' }));
    for (const [notebookId, expected] of [
      ['WINtwo02', ['WINtwo02']],
      ['absent99', ['WINone01', 'WINtwo02']],
      [null, ['WINone01', 'WINtwo02']],
    ] as const) {
      resetVaultPrefsCache();
      const store = createAppStore(quietStorePorts, null);
      await store.getState().initVaultForWindow(vault, notebookId);
      expect(store.getState().isLoaded, String(notebookId)).toBe(true);
      expect(ids(store).sort(), String(notebookId)).toEqual(expected);
    }
    expect((readJson(join(vault, 'manifest.json')).order as string[]).sort()).toEqual(['WINone01', 'WINtwo02']);
  });

  it('shows the missing folder and opens it again once it is back', async () => {
    const vault = join(root, 'gone');
    const store = await openStore(vault);
    expect(store.getState()).toMatchObject({ vaultMissing: true, isLoaded: false });
    mkdirSync(vault);
    await store.getState().initVault();
    expect(store.getState()).toMatchObject({ vaultMissing: false, isLoaded: true });
    expect(existsSync(join(vault, 'manifest.json'))).toBe(true);
  });
});
