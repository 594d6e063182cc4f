// @vitest-environment jsdom
// Importing notes into plain and encrypted notebooks against the real back end
// (`quillmar --serve`): the files each note gets, its row, duplicates, attachments that stay
// inside their file's folder, the refusals before anything is written.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbLoadNoteContent } from '../../client/commands';
import { decryptNoteData, notesDbLoadAllMeta } from '../../client/commandWrappers';
import { parseNoteFile } from '../../client/noteBody';
import * as S from '../../client/sessions';
import { loadLanguage, translate } from '../../frame/i18n/translator';
import { parseMarkdownNote } from '../../features/importMarkdown';
import { parseEnex } from '../../features/importEnex';
import { DEFAULT_IMPORT_OPTIONS, importNotes, type ImportTexts, type NoteToImport } from '../../features/noteImport';
import { NO_KEY_REFUSAL, TOO_MANY_SAME_NAMES, storePlainAttachment, type ImportNotebook } from '../../features/importWriters';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { RED_PNG } from '../encryptedFixture';

const PNG = Buffer.from(RED_PNG, 'base64');
const EXT = '.dat';
const texts: ImportTexts = (key, params) => translate('en', key, params);
const noteFolders = (nb: ImportNotebook) => (existsSync(join(nb.path, 'shard_0001')) ? readdirSync(join(nb.path, 'shard_0001')) : []);

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('importing notes through quillmar --serve', () => {
  let host: ServeHandle;
  const root = mkdtempSync(join(tmpdir(), 'quillmar-import-'));
  const vault = join(root, 'vault');
  const keyed = new Map<string, string>();
  let encrypted: ImportNotebook;

  const plain = (name: string): ImportNotebook => {
    const path = join(vault, name);
    mkdirSync(path, { recursive: true });
    writeFileSync(join(path, '.notebookinfo'), JSON.stringify({ id: `nb${name}` }));
    return { id: `nb${name}`, path, isEncrypted: false };
  };

  beforeAll(async () => {
    mkdirSync(vault, { recursive: true });
    await loadLanguage('en');
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    S.installNotesDbSessions();
    S.registerNotesDbKeyProvider((path) => (keyed.has(path) ? { kind: 'unlocked-notebook', notebookId: keyed.get(path)! } : { kind: 'plain' }));
    const path = join(vault, 'Sealed');
    mkdirSync(path);
    const key = await call('create_and_register_notebook_key', { notebookId: 'nbSealed', password: 'pw' });
    writeFileSync(join(path, '.notebookinfo'), JSON.stringify({ id: 'nbSealed', encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: EXT } }));
    keyed.set(path, 'nbSealed');
    encrypted = { id: 'nbSealed', path, isEncrypted: true, fileExtension: EXT };
  }, 60_000);
  afterAll(async () => {
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  /** A Markdown file in its own folder, with an image beside it and one a folder above. */
  function markdownSource(name: string, text: string): NoteToImport {
    const dir = join(root, 'md', name);
    mkdirSync(join(dir, 'pics'), { recursive: true });
    writeFileSync(join(dir, 'pics', 'local.png'), PNG);
    writeFileSync(join(root, 'md', 'secret.png'), PNG);
    writeFileSync(join(dir, 'a.md'), text);
    return { ...parseMarkdownNote(text, { fileName: 'a.md', folder: dir, stripDuplicateTitle: true, now: Date.now() }), sourceFolder: dir };
  }

  it('writes a Markdown note into a plain notebook, skips it the second time, and refuses an image outside its folder', async () => {
    const nb = plain('Plain');
    const note = markdownSource('one', '---\ntags: [a, "b"]\ndate: 2024/03/05\n---\n# Title\n\n#c ![l](pics/local.png) ![s](../secret.png)\n');
    const first = await importNotes([note], DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts });
    expect(first).toMatchObject({ importedCount: 1, skippedCount: 0, attachmentsImported: 1 });
    expect(first.errors).toEqual([texts('import_notes.err_outside_folder', { name: `${join(root, 'md', 'one')}/../secret.png` })]);

    const [row] = await notesDbLoadAllMeta(nb.path);
    expect(JSON.parse(row.tags)).toEqual(['a', 'b', 'c']);
    expect(row.created_at).toBe(1709596800000);
    expect([row.title, row.noteinfo_backfilled, row.shard_num, row.thumbnail_src]).toEqual(['Title', 1, 1, 'resources/images/local.png']);
    const folder = join(nb.path, 'shard_0001', row.id);
    expect(readFileSync(join(folder, 'resources', 'images', 'local.png'))).toEqual(PNG);
    expect(existsSync(join(folder, 'resources', 'images', 'secret.png'))).toBe(false);
    const content = await notesDbLoadNoteContent(nb.path, { noteId: row.id });
    expect(content).toBe('<p>#c <img src="resources/images/local.png" alt="l"> <img src="" alt="s"></p>');

    const info = readFileSync(join(folder, '._data', '.noteinfo'), 'utf8');
    expect(info).toBe(JSON.stringify({ id: row.id, title: 'Title', notebookId: nb.id, createdAt: '2024-03-05T00:00:00.000Z', updatedAt: '2024-03-05T00:00:00.000Z' }, null, 2));
    const file = parseNoteFile(readFileSync(join(folder, '._data', 'note.note'), 'utf8'));
    expect(file.fields).toMatchObject({ id: row.id, title: 'Title', tags: ['a', 'b', 'c'], theme: 'default', isPinned: false });
    expect(file.body).toBe(content);

    const again = await importNotes([note], DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts });
    expect(again).toMatchObject({ importedCount: 0, skippedCount: 1, errors: [] });
    expect(noteFolders(nb)).toHaveLength(1);
  });

  it('writes an ENEX note sealed into an encrypted notebook, its image an encrypted resource', async () => {
    const hash = (await import('node:crypto')).createHash('md5').update(PNG).digest('hex');
    const enex = `<en-export><note><title>Sealed</title><content><![CDATA[<en-note><div><en-todo checked="true"/>done</div><en-media hash="${hash}" type="image/png"/></en-note>]]></content><created>20240102T030405Z</created><tag>t</tag><resource><data>${RED_PNG}</data><mime>image/png</mime><resource-attributes><file-name>pic.png</file-name></resource-attributes></resource></note></en-export>`;
    const notes = await parseEnex(enex, Date.now());
    const result = await importNotes(notes, DEFAULT_IMPORT_OPTIONS, { notebook: encrypted, hasKey: true, texts });
    expect(result).toMatchObject({ importedCount: 1, skippedCount: 0, attachmentsImported: 1, errors: [] });

    const [row] = await notesDbLoadAllMeta(encrypted.path, { overrideNotebookId: encrypted.id });
    const content = '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>done</p></li></ul><img src="resources/images/pic.png" alt="pic.png">';
    expect([row.title, row.created_at, row.thumbnail_src]).toEqual(['Sealed', Date.UTC(2024, 0, 2, 3, 4, 5), null]);
    expect(await notesDbLoadNoteContent(encrypted.path, { noteId: row.id }, { overrideNotebookId: encrypted.id })).toBe(content);
    const resources = JSON.parse(row.encrypted_resources ?? '[]') as { name: string; folder?: string }[];
    expect(resources.map((r) => [r.name, r.folder])).toEqual([['pic.png', '/images']]);

    const data = join(encrypted.path, 'shard_0001', row.id, '._data');
    const sealedInfo = JSON.parse(readFileSync(join(data, '.noteinfo'), 'utf8')) as Record<string, unknown>;
    expect(Object.keys(sealedInfo).sort()).toEqual(['ciphertext', 'nonce', 'recovery_key_backup']);
    expect(sealedInfo.recovery_key_backup).toMatchObject({ v: 1, notebook_id: encrypted.id });
    const info = JSON.parse(await decryptNoteData(sealedInfo as { nonce: string; ciphertext: string }, encrypted.id)) as Record<string, unknown>;
    expect(info).toMatchObject({ id: row.id, title: 'Sealed', notebookId: encrypted.id });
    const body = JSON.parse(await decryptNoteData(JSON.parse(readFileSync(join(data, `note${EXT}`), 'utf8')), encrypted.id)) as Record<string, unknown>;
    expect(body).toMatchObject({ id: row.id, content, tags: ['t'], isPinned: false, theme: 'default', resourceFolders: [] });
  });

  it('refuses an encrypted notebook without its key before writing anything', async () => {
    const locked: ImportNotebook = { ...encrypted, path: join(vault, 'Locked') };
    const result = await importNotes([markdownSource('two', 'x')], DEFAULT_IMPORT_OPTIONS, { notebook: locked, hasKey: false, texts });
    expect(result).toEqual({ importedCount: 0, skippedCount: 0, attachmentsImported: 0, errors: [NO_KEY_REFUSAL] });
    expect(existsSync(locked.path)).toBe(false);
  });

  it('inserts more than one batch of rows', async () => {
    const nb = plain('Many');
    const notes = Array.from({ length: 51 }, (_, i) => ({ ...markdownSource('many', `note ${i}`), title: `n${i}` }));
    const result = await importNotes(notes, { ...DEFAULT_IMPORT_OPTIONS, importAttachments: false }, { notebook: nb, hasKey: false, texts });
    expect(result).toMatchObject({ importedCount: 51, errors: [] });
    expect((await notesDbLoadAllMeta(nb.path)).length).toBe(51);
  });

  it('never overwrites a plain file: 999 numbered copies and the next is refused', async () => {
    const folder = join(root, 'names');
    mkdirSync(join(folder, 'resources'), { recursive: true });
    writeFileSync(join(folder, 'resources', 'f.txt'), 'kept');
    for (let n = 1; n <= 998; n++) writeFileSync(join(folder, 'resources', `f_${n}.txt`), 'kept');
    expect(await storePlainAttachment(folder, 'f.txt', { bytes: new TextEncoder().encode('new') }, false)).toBe('resources/f_999.txt');
    await expect(storePlainAttachment(folder, 'f.txt', { bytes: new TextEncoder().encode('newer') }, false)).rejects.toThrow(`${TOO_MANY_SAME_NAMES}f.txt`);
    expect(readFileSync(join(folder, 'resources', 'f.txt'), 'utf8')).toBe('kept');
    expect(readFileSync(join(folder, 'resources', 'f_999.txt'), 'utf8')).toBe('new');
  });
});
