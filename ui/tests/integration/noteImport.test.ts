// @vitest-environment jsdom
// Importing notes into plain and encrypted notebooks against the real back end
// (`quillmar --serve`): the files each note gets, its row, duplicates, attachments that stay
// inside their file's folder, the refusals before anything is written.

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbLoadFolios, notesDbLoadNoteContent } from '../../client/commands';
import { decryptNoteData, notesDbLoadAllMeta } from '../../client/commandWrappers';
import { parseNoteFile } from '../../client/noteBody';
import * as S from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { parseMarkdownNote } from '../../features/importMarkdown';
import { parseEnex } from '../../features/importEnex';
import {
  DEFAULT_IMPORT_OPTIONS,
  NoteFileParseError,
  importNotes,
  readNoteFiles,
  type ImportTexts,
  type NoteToImport,
} from '../../features/noteImport';
import { NotUtf8Error } from '../../features/textEncoding';
import {
  NOT_A_PLAIN_NAME,
  NO_KEY_REFUSAL,
  TOO_MANY_SAME_NAMES,
  importNoteRow,
  insertImportRows,
  openImportTarget,
  storePlainAttachment,
  type ImportNotebook,
} from '../../features/importWriters';
import type { NoteRow } from '../../client/records';
import type { NoteEntry } from '../../state/noteEntry';
import { exportNotesTo } from '../../features/exportNotebook';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { RED_PNG } from '../encryptedFixture';
import { createFolio } from '../../storage/folioStorage';
import type { Folio } from '../../storage/folioRows';
import { FOLIO_COLOR, detectLayout, importExportFolder, listPlainFolderNotes, type FolderPorts } from '../../features/noteImportFolder';
import { scaled } from '../timeouts';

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
    S.registerNotesDbKeyProvider((path) =>
      keyed.has(path) ? { kind: 'unlocked-notebook', notebookId: keyed.get(path)! } : { kind: 'plain' },
    );
    const path = join(vault, 'Sealed');
    mkdirSync(path);
    const key = await call('create_and_register_notebook_key', { notebookId: 'nbSealed', password: 'pw' });
    writeFileSync(
      join(path, '.notebookinfo'),
      JSON.stringify({ id: 'nbSealed', encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: EXT } }),
    );
    keyed.set(path, 'nbSealed');
    encrypted = { id: 'nbSealed', path, isEncrypted: true, fileExtension: EXT };
  }, scaled(60_000));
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
    const note = markdownSource(
      'one',
      '---\ntags: [a, "b"]\ndate: 2024/03/05\n---\n# Title\n\n#c ![l](pics/local.png) ![s](../secret.png)\n',
    );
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
    expect(info).toBe(
      JSON.stringify(
        { id: row.id, title: 'Title', notebookId: nb.id, createdAt: '2024-03-05T00:00:00.000Z', updatedAt: '2024-03-05T00:00:00.000Z' },
        null,
        2,
      ),
    );
    const file = parseNoteFile(readFileSync(join(folder, '._data', 'note.note'), 'utf8'));
    expect(file.fields).toMatchObject({ id: row.id, title: 'Title', tags: ['a', 'b', 'c'], theme: 'default', isPinned: false });
    expect(file.body).toBe(content);

    const again = await importNotes([note], DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts });
    expect(again).toMatchObject({ importedCount: 0, skippedCount: 1, errors: [] });
    expect(noteFolders(nb)).toHaveLength(1);
  });

  it("refuses an image that is a link out of the Markdown file's folder, or lies below a linked folder, like one named outside it", async () => {
    const nb = plain('Linked');
    const note = markdownSource('links', '# Links\n\n![l](pics/local.png) ![k](pics/link.png) ![f](out/o.png) ![s](../secret.png)\n');
    const dir = join(root, 'md', 'links');
    mkdirSync(join(root, 'outside'), { recursive: true });
    writeFileSync(join(root, 'outside', 'o.png'), PNG);
    symlinkSync('../../../outside/o.png', join(dir, 'pics', 'link.png'));
    symlinkSync('../../outside', join(dir, 'out'));
    const result = await importNotes([note], DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts });
    expect(result).toMatchObject({ importedCount: 1, attachmentsImported: 1 });
    expect(result.errors).toEqual(
      ['pics/link.png', 'out/o.png', '../secret.png'].map((p) => texts('import_notes.err_outside_folder', { name: `${dir}/${p}` })),
    );
    const [row] = await notesDbLoadAllMeta(nb.path);
    expect(readdirSync(join(nb.path, 'shard_0001', row.id, 'resources', 'images'))).toEqual(['local.png']);
    expect(await notesDbLoadNoteContent(nb.path, { noteId: row.id })).toBe(
      '<p><img src="resources/images/local.png" alt="l"> <img src="" alt="k"> <img src="" alt="f"> <img src="" alt="s"></p>',
    );
  });

  it("stores every ENEX resource under one plain name inside the note's resources folder, whatever its file name says", async () => {
    const victim = plain('B');
    writeFileSync(join(victim.path, 'notes.db-wal'), 'theirs');
    const nb = plain('A');
    // (XML holds no NUL or other control character but the tab and the line breaks)
    const hostile = ['../../../../B/notes.db-wal', '../../../../x', 'a/b.txt', '/abs.txt', '.', '..', 'c\\d.txt', 'tab\t.txt'];
    const resources = hostile.map((name, i) => ({ name, data: Buffer.from(`body ${i}`) }));
    const hash = (b: Buffer) => createHash('md5').update(b).digest('hex');
    const media = resources.map((r) => `<en-media hash="${hash(r.data)}" type="application/octet-stream"/>`).join('');
    const parts = resources.map(
      (r) =>
        `<resource><data>${r.data.toString('base64')}</data><mime>application/octet-stream</mime><resource-attributes><file-name>${r.name}</file-name></resource-attributes></resource>`,
    );
    const enex = `<en-export><note><title>Hostile</title><content><![CDATA[<en-note>${media}</en-note>]]></content>${parts.join('')}</note></en-export>`;
    const before = readdirSync(vault).sort();
    const notes = await parseEnex(enex, Date.now());
    const result = await importNotes(notes, DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts });
    expect(result).toMatchObject({ importedCount: 1, attachmentsImported: hostile.length, errors: [] });

    expect(readFileSync(join(victim.path, 'notes.db-wal'), 'utf8')).toBe('theirs');
    expect(readdirSync(victim.path).sort()).toEqual(['.notebookinfo', 'notes.db-wal']);
    expect(readdirSync(vault).sort()).toEqual(before);
    const [row] = await notesDbLoadAllMeta(nb.path);
    const folder = join(nb.path, 'shard_0001', row.id);
    expect(readdirSync(folder).sort()).toEqual(['._data', 'resources']);
    expect(readdirSync(join(nb.path, 'shard_0001'))).toEqual([row.id]);
    const stored = readdirSync(join(folder, 'resources'))
      .filter((n) => n !== 'images')
      .sort();
    expect(stored).toHaveLength(hostile.length);
    // eslint-disable-next-line no-control-regex
    for (const name of stored) expect(name).toMatch(/^[^/\\\u0000-\u001f]+$/);
    expect(stored).toEqual(
      expect.arrayContaining(['.._.._.._.._B_notes.db-wal', '.._.._.._.._x', 'a_b.txt', '_abs.txt', '_', '__', 'c_d.txt', 'tab_.txt']),
    );
    const bodies = stored.map((n) => readFileSync(join(folder, 'resources', n), 'utf8')).sort();
    expect(bodies).toEqual(resources.map((_, i) => `body ${i}`).sort());
  });

  it('refuses to store a plain attachment under a name with a separator or made of dots', async () => {
    const folder = join(root, 'refused');
    mkdirSync(join(folder, 'resources'), { recursive: true });
    for (const name of ['../x.txt', 'a/b.txt', '/abs.txt', 'a\\b.txt', '.', '..', '...', '', 'nul\u0000.txt']) {
      await expect(storePlainAttachment(folder, name, { bytes: new TextEncoder().encode('x') }, false)).rejects.toThrow(NOT_A_PLAIN_NAME);
    }
    expect(readdirSync(join(folder, 'resources'))).toEqual([]);
    expect(readdirSync(folder)).toEqual(['resources']);
  });

  it('writes an ENEX note sealed into an encrypted notebook, its image an encrypted resource', async () => {
    const hash = (await import('node:crypto')).createHash('md5').update(PNG).digest('hex');
    const enex = `<en-export><note><title>Sealed</title><content><![CDATA[<en-note><div><en-todo checked="true"/>done</div><en-media hash="${hash}" type="image/png"/></en-note>]]></content><created>20240102T030405Z</created><tag>t</tag><resource><data>${RED_PNG}</data><mime>image/png</mime><resource-attributes><file-name>pic.png</file-name></resource-attributes></resource></note></en-export>`;
    const notes = await parseEnex(enex, Date.now());
    const result = await importNotes(notes, DEFAULT_IMPORT_OPTIONS, { notebook: encrypted, hasKey: true, texts });
    expect(result).toMatchObject({ importedCount: 1, skippedCount: 0, attachmentsImported: 1, errors: [] });

    const [row] = await notesDbLoadAllMeta(encrypted.path, { overrideNotebookId: encrypted.id });
    const content =
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>done</p></li></ul><img src="resources/images/pic.png" alt="pic.png">';
    expect([row.title, row.created_at, row.thumbnail_src]).toEqual(['Sealed', Date.UTC(2024, 0, 2, 3, 4, 5), null]);
    expect(await notesDbLoadNoteContent(encrypted.path, { noteId: row.id }, { overrideNotebookId: encrypted.id })).toBe(content);
    const resources = JSON.parse(row.encrypted_resources ?? '[]') as { name: string; folder?: string }[];
    expect(resources.map((r) => [r.name, r.folder])).toEqual([['pic.png', '/images']]);

    const data = join(encrypted.path, 'shard_0001', row.id, '._data');
    const sealedInfo = JSON.parse(readFileSync(join(data, '.noteinfo'), 'utf8')) as Record<string, unknown>;
    expect(Object.keys(sealedInfo).sort()).toEqual(['ciphertext', 'nonce', 'recovery_key_backup']);
    expect(sealedInfo.recovery_key_backup).toMatchObject({ v: 1, notebook_id: encrypted.id });
    const info = JSON.parse(await decryptNoteData(sealedInfo as { nonce: string; ciphertext: string }, encrypted.id)) as Record<
      string,
      unknown
    >;
    expect(info).toMatchObject({ id: row.id, title: 'Sealed', notebookId: encrypted.id });
    const body = JSON.parse(await decryptNoteData(JSON.parse(readFileSync(join(data, `note${EXT}`), 'utf8')), encrypted.id)) as Record<
      string,
      unknown
    >;
    expect(body).toMatchObject({ id: row.id, content, tags: ['t'], isPinned: false, theme: 'default', resourceFolders: [] });
  });

  it('refuses an encrypted notebook without its key before writing anything', async () => {
    const locked: ImportNotebook = { ...encrypted, path: join(vault, 'Locked') };
    const result = await importNotes([markdownSource('two', 'x')], DEFAULT_IMPORT_OPTIONS, { notebook: locked, hasKey: false, texts });
    expect(result).toEqual({ importedCount: 0, skippedCount: 0, attachmentsImported: 0, errors: [NO_KEY_REFUSAL] });
    expect(existsSync(locked.path)).toBe(false);
  });

  it("reads chosen files by extension and stores an HTML page's data-URL image, reporting the one that cannot be read", async () => {
    const dir = join(root, 'files');
    mkdirSync(dir, { recursive: true });
    writeFileSync(
      join(dir, 'page.html'),
      `<html><head><title>Page</title></head><body><p>x</p><img src="data:image/png;base64,${RED_PNG}"><img src="data:image/png;base64,@@@"><script>alert(1)</script></body></html>`,
    );
    writeFileSync(join(dir, 'memo.txt'), 'Memo\nline <2>');
    writeFileSync(join(dir, 'skip.pdf'), 'not a note');
    writeFileSync(join(dir, 'bad.enex'), '<en-export><note>');
    await expect(readNoteFiles([join(dir, 'memo.txt'), join(dir, 'bad.enex')], Date.now())).rejects.toThrow(
      /^ファイル解析エラー \[bad\.enex\]: ENEX XMLパースエラー: /,
    );
    const notes = await readNoteFiles([join(dir, 'page.html'), join(dir, 'skip.pdf'), join(dir, 'memo.txt')], Date.now());
    expect(notes.map((n) => [n.title, n.sourceFormat])).toEqual([
      ['Page', 'html'],
      ['Memo', 'txt'],
    ]);

    const nb = plain('Pages');
    const result = await importNotes(notes, DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts });
    expect(result).toMatchObject({ importedCount: 2, attachmentsImported: 1, errors: ['"Page": 画像を取り込めませんでした（1件）'] });
    const rows = await notesDbLoadAllMeta(nb.path);
    const page = rows.find((r) => r.title === 'Page')!;
    const images = readdirSync(join(nb.path, 'shard_0001', page.id, 'resources', 'images'));
    expect(images).toEqual([expect.stringMatching(/^img_[A-Za-z0-9_-]{8}\.png$/)]);
    expect(await notesDbLoadNoteContent(nb.path, { noteId: page.id })).toBe(`<p>x</p><img src="resources/images/${images[0]}">`);
    const memo = rows.find((r) => r.title === 'Memo')!;
    expect(await notesDbLoadNoteContent(nb.path, { noteId: memo.id })).toBe('<p>Memo</p>\n<p>line &lt;2&gt;</p>');
    expect(memo.preview).toBe('Memo\n\nline <2>');
  });

  it('reads a UTF-16 file by its mark, and a file that is no UTF-8 only in the chosen encoding', async () => {
    const dir = join(root, 'encodings');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'wide.txt'), Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('Wide é\r\nline', 'utf16le')]));
    // "Café" then "menu" in windows-1252, with CR line ends
    writeFileSync(join(dir, 'old.md'), Buffer.from([0x43, 0x61, 0x66, 0xe9, 0x0d, 0x0d, 0x6d, 0x65, 0x6e, 0x75]));
    const [wide] = await readNoteFiles([join(dir, 'wide.txt')], Date.now());
    expect([wide!.title, wide!.content]).toEqual(['Wide é', '<p>Wide é</p>\n<p>line</p>']);
    const refused = await readNoteFiles([join(dir, 'old.md')], Date.now()).catch((err: unknown) => err);
    expect(refused).toBeInstanceOf(NoteFileParseError);
    expect((refused as NoteFileParseError).reason).toBeInstanceOf(NotUtf8Error);
    const [old] = await readNoteFiles([join(dir, 'old.md')], Date.now(), 'windows-1252');
    expect([old!.title, old!.content]).toEqual(['menu', '<p>Café</p>']);
  });

  it('gives back the same notes when an export is imported again: title, times, tags, blocks, links, images and attachments', async () => {
    const dir = join(root, 'trip');
    mkdirSync(join(dir, 'pics'), { recursive: true });
    writeFileSync(join(dir, 'pics', 'p.png'), PNG);
    writeFileSync(join(dir, 'report.pdf'), 'PDF');
    const text = [
      '---',
      'title: "A \\"long\\" title that runs well past forty characters, on and on"',
      'tags: [work, "two words"]',
      'created: 2024-03-05T10:20:30.000Z',
      'updated: 2024-03-06T00:00:00.000Z',
      '---',
      '# Heading \\#',
      '',
      'A soft',
      'wrapped *para*graph with [a link](https://e.x/a_b), <me@e.x> and &amp;copy;.',
      '',
      '- one',
      '  - nested',
      '- two',
      '',
      '1. first',
      '2. second',
      '',
      '| h | i |',
      '|---|--:|',
      '| a | b |',
      '',
      '```js',
      'let x = 1;',
      '```',
      '',
      '![pic](pics/p.png)',
      '',
      '[the report](report.pdf)',
      '',
      '- [x] done',
      '- [ ] open',
      '',
      'Items of blocks:',
      '',
      '- ```',
      '  code in an item',
      '  ```',
      '- > quoted in an item',
    ].join('\n');
    writeFileSync(join(dir, 'trip.md'), text);
    const first = plain('TripOne');
    const notes = await readNoteFiles([join(dir, 'trip.md')], Date.now());
    expect((await importNotes(notes, DEFAULT_IMPORT_OPTIONS, { notebook: first, hasKey: false, texts })).errors).toEqual([]);
    const [row] = await notesDbLoadAllMeta(first.path);
    const content = (await notesDbLoadNoteContent(first.path, { noteId: row!.id })) as string;

    const out = join(root, 'trip-export');
    mkdirSync(out);
    const entry = {
      id: row!.id,
      notebookId: first.id,
      title: row!.title,
      content,
      preview: row!.preview,
      path: join(first.path, 'shard_0001', row!.id),
      notePath: '',
      isEncrypted: false,
      memberFolioIds: [],
      tags: JSON.parse(row!.tags) as string[],
      createdAt: new Date(row!.created_at).toISOString(),
      updatedAt: new Date(row!.updated_at).toISOString(),
    };
    expect(
      await exportNotesTo(out, [entry as unknown as NoteEntry], { id: first.id }, [], {
        notebookPath: first.path,
        notebookUnlocked: false,
      }),
    ).toMatchObject({ exported: 1, failed: 0 });
    const [folder] = readdirSync(out).filter((n) => !n.startsWith('.'));
    expect(readdirSync(join(out, folder!, 'attachments')).sort()).toEqual(['p.png', 'report.pdf']);

    const second = plain('TripTwo');
    const again = await readNoteFiles([join(out, folder!, 'note.md')], Date.now());
    expect((await importNotes(again, DEFAULT_IMPORT_OPTIONS, { notebook: second, hasKey: false, texts })).errors).toEqual([]);
    const [back] = await notesDbLoadAllMeta(second.path);
    expect([back!.title, back!.tags, back!.created_at, back!.updated_at]).toEqual([
      row!.title,
      row!.tags,
      row!.created_at,
      row!.updated_at,
    ]);
    expect(row!.title).toBe('A "long" title that runs well past forty characters, on and on');
    expect(JSON.parse(row!.tags)).toEqual(['work', 'two words']);
    const backContent = (await notesDbLoadNoteContent(second.path, { noteId: back!.id })) as string;
    // the stored files have names of their own in each notebook
    const names = (html: string) => html.replace(/resources\/(images\/)?[^"]+/g, 'resources/$1*');
    expect(names(backContent)).toBe(names(content));
    expect(content).toContain('href="mailto:me@e.x"');
    expect(content).toMatch(
      /<h1>Heading #<\/h1>.*<table>.*<ul data-tight="true" data-type="taskList">.*<li>\s*<p><\/p>\s*<pre><code>code in an item\n<\/code><\/pre>\s*<\/li>\s*<li>\s*<p><\/p>\s*<blockquote>/s,
    );
    expect(readdirSync(join(second.path, 'shard_0001', back!.id, 'resources')).sort()).toEqual(['images', 'report.pdf']);
  });

  it('imports a plain folder of Markdown files with an images folder beside them, images of raw HTML too', async () => {
    const dir = join(root, 'docs');
    mkdirSync(join(dir, 'images'), { recursive: true });
    mkdirSync(join(dir, 'guide'), { recursive: true });
    mkdirSync(join(dir, '.git'), { recursive: true });
    writeFileSync(join(dir, 'images', 'a.png'), PNG);
    writeFileSync(join(dir, 'images', 'b.png'), PNG);
    writeFileSync(join(dir, 'index.md'), '# Index\n\n<img src="images/a.png" alt="shot">\n');
    writeFileSync(join(dir, 'guide', 'start.md'), '# Start\n\n![b](../images/b.png)\n');
    writeFileSync(join(dir, '.git', 'x.md'), '# hidden');
    expect(await detectLayout(dir)).toBe('unknown');
    const files = await listPlainFolderNotes(dir);
    expect(files).toEqual([join(dir, 'guide', 'start.md'), join(dir, 'index.md')]);
    const nb = plain('Docs');
    const result = await importNotes(await readNoteFiles(files, Date.now(), undefined, dir), DEFAULT_IMPORT_OPTIONS, {
      notebook: nb,
      hasKey: false,
      texts,
    });
    expect(result).toMatchObject({ importedCount: 2, attachmentsImported: 2, errors: [] });
    for (const row of await notesDbLoadAllMeta(nb.path)) {
      const content = (await notesDbLoadNoteContent(nb.path, { noteId: row.id })) as string;
      const name = row.title === 'Index' ? 'a.png' : 'b.png';
      expect(content).toContain(`src="resources/images/${name}"`);
      expect(readFileSync(join(nb.path, 'shard_0001', row.id, 'resources', 'images', name))).toEqual(PNG);
    }
  });

  it('skips a note whose folder path would pass 250 characters', async () => {
    const nb = plain('L'.repeat(Math.max(1, 240 - join(vault, 'x').length)));
    const result = await importNotes([markdownSource('long', 'x')], DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts });
    expect(result.importedCount).toBe(0);
    expect(result.errors).toEqual([
      expect.stringMatching(new RegExp(`^Path too long, skipped: ${join(nb.path, 'shard_0001')}/[A-Za-z0-9_-]{8}$`)),
    ]);
    expect(noteFolders(nb)).toEqual([]);
  });

  it('inserts more than one batch of rows', async () => {
    const nb = plain('Many');
    const notes = Array.from({ length: 51 }, (_, i) => ({ ...markdownSource('many', `note ${i}`), title: `n${i}` }));
    const result = await importNotes(
      notes,
      { ...DEFAULT_IMPORT_OPTIONS, importAttachments: false },
      { notebook: nb, hasKey: false, texts },
    );
    expect(result).toMatchObject({ importedCount: 51, errors: [] });
    expect((await notesDbLoadAllMeta(nb.path)).length).toBe(51);
  });

  it('a note that fails after its image was queued leaves no folder and no copy; the others keep their rows, files and images', async () => {
    const nb = plain('Partial');
    const notes: NoteToImport[] = Array.from({ length: 60 }, (_, i) => ({
      ...markdownSource('partial', `![l](pics/local.png) note ${i}`),
      title: `n${i}`,
    }));
    // a tag that cannot be written: the body of this note fails once its image copy is queued
    notes[30] = { ...notes[30], tags: [1n as unknown as string] };
    const result = await importNotes(notes, DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts });
    expect(result).toMatchObject({ importedCount: 59, skippedCount: 0, attachmentsImported: 59 });
    expect(result.errors).toEqual([expect.stringMatching(new RegExp(`^${texts('import.import_failed')}: "n30" - `))]);

    const rows = await notesDbLoadAllMeta(nb.path);
    expect(rows.map((r) => r.title).sort()).toEqual(
      notes
        .filter((_, i) => i !== 30)
        .map((n) => n.title)
        .sort(),
    );
    expect(noteFolders(nb).sort()).toEqual(rows.map((r) => r.id).sort());
    for (const row of rows) {
      const folder = join(nb.path, 'shard_0001', row.id);
      expect(readdirSync(join(folder, '._data')).sort()).toEqual(['.noteinfo', 'note.note']);
      expect(readFileSync(join(folder, 'resources', 'images', 'local.png'))).toEqual(PNG);
      expect(parseNoteFile(readFileSync(join(folder, '._data', 'note.note'), 'utf8')).body).toBe(
        await notesDbLoadNoteContent(nb.path, { noteId: row.id }),
      );
    }
  });

  it('never overwrites a plain file: 999 numbered copies and the next is refused', async () => {
    const folder = join(root, 'names');
    mkdirSync(join(folder, 'resources'), { recursive: true });
    writeFileSync(join(folder, 'resources', 'f.txt'), 'kept');
    for (let n = 1; n <= 998; n++) writeFileSync(join(folder, 'resources', `f_${n}.txt`), 'kept');
    expect(await storePlainAttachment(folder, 'f.txt', { bytes: new TextEncoder().encode('new') }, false)).toBe('resources/f_999.txt');
    await expect(storePlainAttachment(folder, 'f.txt', { bytes: new TextEncoder().encode('newer') }, false)).rejects.toThrow(
      `${TOO_MANY_SAME_NAMES}f.txt`,
    );
    expect(readFileSync(join(folder, 'resources', 'f.txt'), 'utf8')).toBe('kept');
    expect(readFileSync(join(folder, 'resources', 'f_999.txt'), 'utf8')).toBe('new');
  });

  /** Folio calls of a plain notebook, the folios made so far kept as the live ones. */
  const folioPorts = (nb: ImportNotebook): FolderPorts => {
    const made: Folio[] = [];
    return {
      folios: async () => made,
      createFolio: async (name, parentId, color) => {
        const f = await createFolio({ id: nb.id, path: nb.path, encrypted: false, unlocked: true }, name, null, parentId, color);
        made.push(f);
        return f;
      },
    };
  };
  const write = (path: string, data: string | Buffer) => {
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, data);
  };
  const resume = { nfc: 'r\u00e9sum\u00e9.pdf', nfd: 're\u0301sume\u0301.pdf' };

  it.each([
    [
      'notebook folders',
      'upnote',
      (dir: string) => {
        write(join(dir, 'Files', 'pic.png'), PNG);
        write(join(dir, 'Files', resume.nfd), 'pdf');
        write(join(dir, 'top.md'), '# Top\n\nplain');
        write(
          join(dir, 'notebooks', 'Work', 'deep.md'),
          `---\ncategories:\n  - Work / Projects\n  - Work\n---\n# Deep\n\n![p](Files/pic.png) [cv](Files/${encodeURI(resume.nfc)}) ![gone](file:///etc/hostname)`,
        );
      },
      [
        ['Projects', 'Work'],
        ['Work', null],
      ],
    ],
    [
      'book and section',
      'onenote',
      (dir: string) => {
        write(join(dir, 'resources', 'pic.png'), PNG);
        write(join(dir, 'resources', resume.nfd), 'pdf');
        write(join(dir, 'Book', 'Section', 'deep.md'), `# Deep\n\n![p](../../resources/pic.png) [cv](../../resources/${resume.nfc})`);
        write(join(dir, 'top.md'), '# Top\n\nplain');
      },
      [
        ['Book', null],
        ['Section', 'Book'],
      ],
    ],
  ] as const)(
    'imports an export folder laid out as %s: images, attachments by either Unicode form, folios',
    async (_, layout, make, folios) => {
      const dir = join(root, `export-${layout}`);
      make(dir);
      expect(await detectLayout(dir)).toBe(layout);
      const nb = plain(`Folder-${layout}`);
      const result = await importExportFolder(dir, layout, DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts }, folioPorts(nb));
      expect(result).toMatchObject({ importedCount: 2, skippedCount: 0, attachmentsImported: 2 });
      expect(result.errors).toEqual(
        layout === 'upnote' ? [texts('import_notes.err_outside_folder', { name: 'file:///etc/hostname' })] : [],
      );

      const stored = await notesDbLoadFolios(nb.path);
      const byId = new Map(stored.map((f) => [f.id, f]));
      expect(stored.map((f) => [f.name, f.parent_id ? byId.get(f.parent_id)!.name : null]).sort()).toEqual(
        [...folios].map((f) => [...f]).sort(),
      );
      expect(stored.every((f) => f.color === FOLIO_COLOR)).toBe(true);
      const rows = await notesDbLoadAllMeta(nb.path);
      const deep = rows.find((r) => r.title === 'Deep')!;
      const members = JSON.parse(deep.member_folio_ids ?? '[]') as string[];
      const leaf = layout === 'upnote' ? ['Projects', 'Work'] : ['Section'];
      expect(members.map((id) => byId.get(id)!.name).sort()).toEqual(leaf);
      const folder = join(nb.path, 'shard_0001', deep.id);
      const images = readdirSync(join(folder, 'resources', 'images'));
      expect(images).toEqual([expect.stringMatching(/^img_[A-Za-z0-9_-]{8}\.png$/)]);
      expect(readFileSync(join(folder, 'resources', 'images', images[0]))).toEqual(PNG);
      expect(readdirSync(join(folder, 'resources')).filter((n) => n !== 'images')).toEqual([resume.nfc]);
      const content = await notesDbLoadNoteContent(nb.path, { noteId: deep.id });
      expect(content).toContain(`<img src="resources/images/${images[0]}" alt="p">`);
      expect(content).toContain(`<a href="resources/${encodeURI(resume.nfc)}">cv</a>`);
      expect(JSON.parse(readFileSync(join(folder, '._data', '.noteinfo'), 'utf8'))).toMatchObject({ memberFolioIds: members });

      const again = await importExportFolder(dir, layout, DEFAULT_IMPORT_OPTIONS, { notebook: nb, hasKey: false, texts }, folioPorts(nb));
      expect(again).toMatchObject({ importedCount: 0, skippedCount: 2 });
    },
  );

  it('copies nothing of an export folder whose files folder is a link out of it', async () => {
    const dir = join(root, 'export-linked');
    write(join(root, 'elsewhere', 'pic.png'), PNG);
    write(join(root, 'elsewhere', 'doc.txt'), 'not theirs to take');
    write(join(dir, 'Book', 'page.md'), '# Page\n\n![p](../resources/pic.png) [d](../resources/doc.txt)');
    symlinkSync('../elsewhere', join(dir, 'resources'));
    const nb = plain('FolderLinked');
    const result = await importExportFolder(
      dir,
      'onenote',
      { ...DEFAULT_IMPORT_OPTIONS, createFolios: false },
      { notebook: nb, hasKey: false, texts },
      folioPorts(nb),
    );
    expect(result).toMatchObject({ importedCount: 1, attachmentsImported: 0 });
    expect(result.errors).toEqual([
      texts('import_notes.err_outside_folder', { name: '../resources/pic.png' }),
      texts('import_notes.err_outside_folder', { name: 'doc.txt' }),
    ]);
    const [row] = await notesDbLoadAllMeta(nb.path);
    const folder = join(nb.path, 'shard_0001', row.id);
    expect(readdirSync(folder)).toEqual(['._data']);
  });

  it('imports an export folder into an encrypted notebook: the image in "/images", the attachment at the root', async () => {
    const dir = join(root, 'export-sealed');
    write(join(dir, 'resources', 'pic.png'), PNG);
    write(join(dir, 'resources', 'doc.txt'), 'text');
    write(join(dir, 'Book', 'page.md'), '# Page\n\n![p](../resources/pic.png) [d](../resources/doc.txt)');
    const result = await importExportFolder(
      dir,
      'onenote',
      { ...DEFAULT_IMPORT_OPTIONS, createFolios: false },
      { notebook: encrypted, hasKey: true, texts },
      folioPorts(encrypted),
    );
    expect(result).toMatchObject({ importedCount: 1, attachmentsImported: 2, errors: [] });
    const row = (await notesDbLoadAllMeta(encrypted.path, { overrideNotebookId: encrypted.id })).find((r) => r.title === 'Page')!;
    const resources = JSON.parse(row.encrypted_resources ?? '[]') as { name: string; folder?: string }[];
    expect(resources.map((r) => [r.name.replace(/^img_[A-Za-z0-9_-]{8}/, 'img'), r.folder ?? '/'])).toEqual([
      ['img.png', '/images'],
      ['doc.txt', '/'],
    ]);
    const content = await notesDbLoadNoteContent(encrypted.path, { noteId: row.id }, { overrideNotebookId: encrypted.id });
    expect(content).toBe(`<p><img src="resources/images/${resources[0].name}" alt="p"> <a href="resources/doc.txt">d</a></p>`);
  });

  it('reports a batch the database refuses with its row numbers and inserts the others', async () => {
    const nb = plain('Batches');
    const target = await openImportTarget(nb, { hasKey: false });
    const rows: NoteRow[] = Array.from({ length: 52 }, (_, i) =>
      importNoteRow(target, {
        id: `row${String(i).padStart(5, '0')}`,
        title: `r${i}`,
        content: '<p>x</p>',
        tags: [],
        theme: 'default',
        createdAt: 1,
        updatedAt: 1,
      }),
    );
    rows[50] = { ...rows[50], created_at: 'not a time' as unknown as number };
    const errors: string[] = [];
    const outcome = await insertImportRows(target, rows, errors);
    expect(outcome.allInserted).toBe(false);
    expect(outcome.inserted.size).toBe(50);
    expect(errors).toEqual([expect.stringMatching(/^SQLite batch insert failed \(rows 51–52\): /)]);
    expect((await notesDbLoadAllMeta(nb.path)).length).toBe(50);
  });
});
