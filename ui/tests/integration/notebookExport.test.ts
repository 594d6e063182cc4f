// @vitest-environment jsdom
// Exporting a notebook's notes as Markdown through the real `quillmar --serve`: folders named
// from titles (unique ignoring case, dot-only names replaced), attachments, note links, the
// GitHub-flavoured rules, a read failure counted, and the manifest; then the result message.
// The files of one export are compared byte for byte with those kept in golden/notebookExport.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import { exportFullNotebook, exportNotesTo } from '../../features/exportNotebook';
import type { NoteEntry } from '../../state/noteEntry';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { scaled } from '../timeouts';

const GOLDEN = join(import.meta.dirname, 'golden', 'notebookExport');
const TITLES = ['He said "hi"', 'Abc', 'abc', '..', 'Table', '.quillmar_manifest.json'];
const link = (i: number) => `quillmar://note/PNB_1/${id8(i)}`;
const BODIES = [
  `<p>to <a href="${link(1)}">Abc</a> and <a href="quillmar://note/PNB_1/missing1">gone</a></p><p><img src="resources/x/a.png"><img src="resources/y/a.png"><img src="resources/.trash/t.png"></p>`,
  '<p><del>old</del></p><ul><li><input type="checkbox" checked>done</li></ul>',
  '<div class="highlight-source-js"><pre>let a = 1;</pre></div>',
  '<p>dots</p>',
  '<table><thead><tr><th align="right">n</th><th>v</th></tr></thead><tbody><tr><td>1</td><td>x</td></tr></tbody></table>',
];

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('the notebook export', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-nb-export-'));
  const nb = join(root, 'NB');
  let host: ServeHandle;

  beforeAll(async () => {
    await loadLanguage('en');
    host = await startServe({ barePages: ['index.html'], input: true });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    await seedNotebook(nb, TITLES.length, { title: (i) => TITLES[i]!, content: (i) => BODIES[i]! });
    const res = join(nb, 'shard_0001', id8(0), 'resources');
    for (const d of ['x', 'y', '.trash']) mkdirSync(join(res, d), { recursive: true });
    writeFileSync(join(res, 'x', 'a.png'), 'first');
    writeFileSync(join(res, 'y', 'a.png'), 'second');
    writeFileSync(join(res, '.trash', 't.png'), 'trash');
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const entry = (i: number): NoteEntry =>
    ({
      id: id8(i),
      notebookId: 'NB1',
      title: TITLES[i] ?? '',
      content: '',
      preview: '',
      path: join(nb, 'shard_0001', id8(i)),
      notePath: '',
      isEncrypted: false,
      memberFolioIds: i === 1 ? ['F1'] : [],
      tags: i === 1 ? ['work', 'two words'] : [],
      createdAt: '2024-05-06T07:08:09.000Z',
      updatedAt: '2024-05-07T00:00:00.000Z',
    }) as unknown as NoteEntry;

  it(
    'writes one folder per note and the manifest, and says how many were exported',
    async () => {
      const out = join(root, 'out');
      mkdirSync(out);
      // A note whose content can't be read counts as failed.
      const notes = [...TITLES.map((_, i) => entry(i)), { ...entry(9), id: 'nosuch01', title: 'Lost' }];
      const asked = host.nextOutput((l) => typeof l.dialog === 'number');
      const running = exportFullNotebook(notes, { id: 'NB1', name: 'Book', persistentId: 'PNB_1' }, [{ id: 'F1', name: 'Folio' }], 'en', {
        notebookPath: nb,
        notebookUnlocked: false,
      });
      const folder = await asked;
      expect(folder).toMatchObject({ kind: 'open', directory: true, title: translate('en', 'export.dir_select_label') });
      host.send({ dialog: folder.dialog, answer: out });
      const result = await host.nextOutput((l) => typeof l.dialog === 'number');
      expect(result).toMatchObject({
        kind: 'message',
        title: 'Quillmar',
        message: translate('en', 'export.failed_partial_message', { n: 6, failed: 1 }),
      });
      host.send({ dialog: result.dialog, answer: true });
      await running;

      expect(readdirSync(out).sort()).toEqual([
        '.quillmar_manifest.json',
        '.quillmar_manifest.json_2',
        'Abc',
        'He said _hi_',
        'Table',
        '_',
        'abc_2',
      ]);
      const md = (folderName: string) => readFileSync(join(out, folderName, 'note.md'), 'utf8');
      expect(md('He said _hi_')).toMatch(
        /^---\ntitle: "He said \\"hi\\""\ncreated: 2024-05-06T07:08:09.000Z\nupdated: 2024-05-07T00:00:00.000Z\n---\n\n/,
      );
      expect(md('He said _hi_')).toContain('to [Abc](../Abc/note.md) and gone');
      expect(md('He said _hi_')).toContain('![](attachments/a.png)![](attachments/a_2.png)![](resources/.trash/t.png)');
      expect(readdirSync(join(out, 'He said _hi_', 'attachments')).sort()).toEqual(['a.png', 'a_2.png']);
      expect(readFileSync(join(out, 'He said _hi_', 'attachments', 'a_2.png'), 'utf8')).toBe('second');
      expect(md('Abc')).toContain('~~old~~');
      expect(md('Abc')).toContain('tags:\n  - "work"\n  - "two words"\n');
      expect(md('Abc')).toMatch(/\[x\] done/);
      expect(md('abc_2')).toContain('```js\nlet a = 1;\n```');
      expect(md('Table')).toMatch(/\| n \| v \|\n\| -+: \| -+ \|\n\| 1 \| x \|/);
      expect(existsSync(join(out, '_', 'note.md'))).toBe(true);

      const manifest = readFileSync(join(out, '.quillmar_manifest.json'), 'utf8');
      const m = JSON.parse(manifest) as Record<string, unknown>;
      expect(Object.keys(m)).toEqual(['schemaVersion', 'exportedAt', 'app', 'notebook', 'folios', 'incompleteAttachments', 'notes']);
      expect(manifest).toContain('  "schemaVersion": "1",\n');
      expect(m).toMatchObject({
        app: 'Quillmar',
        notebook: { id: 'NB1', name: 'Book', emoji: '', theme: 'default', coverColor: '' },
        folios: [{ id: 'F1', name: 'Folio' }],
        incompleteAttachments: 0,
      });
      expect((m.notes as { exportedPath: string }[]).map((n) => n.exportedPath)).toEqual([
        'He said _hi_/note.md',
        'Abc/note.md',
        'abc_2/note.md',
        '_/note.md',
        'Table/note.md',
        '.quillmar_manifest.json_2/note.md',
      ]);
      expect((m.notes as { folioIds: string[] }[])[1]!.folioIds).toEqual(['F1']);
    },
    scaled(60_000),
  );

  /** Every file below `dir` by its path inside it, with its bytes; the export time made fixed. */
  const tree = (dir: string) =>
    Object.fromEntries(
      (readdirSync(dir, { recursive: true, withFileTypes: true }) as import('node:fs').Dirent[])
        .filter((e) => e.isFile())
        .map((e) => {
          const path = join(e.parentPath, e.name);
          const text = readFileSync(path, 'latin1').replace(/"exportedAt": "[^"]*"/, '"exportedAt": "-"');
          return [relative(dir, path), text];
        })
        .sort(([a], [b]) => (a! < b! ? -1 : 1)),
    );

  it(
    'writes the same bytes as the kept export, held and read contents alike',
    async () => {
      const out = join(root, 'bytes');
      mkdirSync(out);
      // Held contents are not read again; a locked encrypted note is left out; so is a lost one.
      const held = {
        ...entry(9),
        id: 'held0001',
        title: 'Held',
        content: `<h2>Kept</h2><p>see ${link(4)} and <a href="${link(2)}">the code</a></p>`,
      };
      const sealed = { ...entry(9), id: 'sealed01', title: 'Sealed', content: '<p>secret</p>', isEncrypted: true };
      const notes = [...TITLES.map((_, i) => entry(i)), held, sealed, { ...entry(9), id: 'nosuch01', title: 'Lost' }];
      const counts = await exportNotesTo(
        out,
        notes,
        { id: 'NB1', name: 'Book', emoji: '📘', persistentId: 'PNB_1' },
        [{ id: 'F1', name: 'Folio' }],
        { notebookPath: nb, notebookUnlocked: false },
      );
      expect(counts).toEqual({ exported: 7, failed: 1, skipped: 1, incompleteAttachments: 0 });
      const manifest = JSON.parse(readFileSync(join(out, '.quillmar_manifest.json'), 'utf8')) as { exportedAt: string };
      expect(new Date(manifest.exportedAt).toISOString()).toBe(manifest.exportedAt);
      expect(tree(out)).toEqual(tree(GOLDEN));
    },
    scaled(60_000),
  );

  it(
    'takes along the attachments a body names through character references',
    async () => {
      const out = join(root, 'references');
      mkdirSync(out);
      const spelled = {
        ...entry(0),
        title: 'Spelled',
        content: '<p><img src="&#114;esources/x/a.png"><img src="resources&sol;y/a.png"><img src="&#x72;esources/x/a.png"></p>',
      };
      const counts = await exportNotesTo(out, [spelled], { id: 'NB1', name: 'Book' }, [], { notebookPath: nb, notebookUnlocked: false });
      expect(counts).toEqual({ exported: 1, failed: 0, skipped: 0, incompleteAttachments: 0 });
      expect(readFileSync(join(out, 'Spelled', 'note.md'), 'utf8')).toContain(
        '![](attachments/a.png)![](attachments/a_2.png)![](attachments/a.png)',
      );
      expect(readFileSync(join(out, 'Spelled', 'attachments', 'a_2.png'), 'utf8')).toBe('second');
    },
    scaled(60_000),
  );

  it(
    'gives each of many notes its own content, whether held, read, lost or skipped, in the given order',
    async () => {
      const many = join(root, 'Many');
      await seedNotebook(many, 40);
      const out = join(root, 'many');
      mkdirSync(out);
      const kinds = Array.from({ length: 40 }, (_, i) => (i % 7 === 3 ? 'lost' : i % 11 === 5 ? 'sealed' : i % 5 === 1 ? 'held' : 'read'));
      const notes = kinds.map((kind, i) => {
        const n = {
          id: kind === 'lost' ? `lost${i}` : id8(i),
          notebookId: 'NB2',
          title: `Note ${i}`,
          content: kind === 'held' ? `<p>held ${i}</p>` : '',
          preview: '',
          path: '',
          notePath: '',
          isEncrypted: kind === 'sealed',
          memberFolioIds: [],
        };
        return n as unknown as NoteEntry;
      });
      const counts = await exportNotesTo(out, notes, { id: 'NB2' }, [], { notebookPath: many, notebookUnlocked: false });
      const written = kinds.flatMap((kind, i) => (kind === 'held' || kind === 'read' ? [i] : []));
      expect(counts).toEqual({
        exported: written.length,
        failed: kinds.filter((k) => k === 'lost').length,
        skipped: kinds.filter((k) => k === 'sealed').length,
        incompleteAttachments: 0,
      });
      for (const i of written)
        expect(readFileSync(join(out, `Note ${i}`, 'note.md'), 'utf8')).toBe(
          `---\ntitle: "Note ${i}"\n---\n\n${kinds[i] === 'held' ? 'held' : 'body'} ${i}`,
        );
      expect(readdirSync(out).length).toBe(written.length + 1);
      const manifest = JSON.parse(readFileSync(join(out, '.quillmar_manifest.json'), 'utf8')) as { notes: { id: string }[] };
      expect(manifest.notes.map((n) => n.id)).toEqual(written.map(id8));
    },
    scaled(60_000),
  );
});
