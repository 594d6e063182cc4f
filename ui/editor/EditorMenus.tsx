// The editor's context menus: the body's (editing, formats, insertions, sections, tables) and
// an image's (copy, download, add as a resource, cover, delete).

import { dialogs, fs } from '../client/shell';
import { useTranslation } from '../state/useTranslation';
import { Menu } from '../controls/Menu';
import { imageFileExt, localFilePath } from '../storage/noteImages';
import type { NoteEditor } from './noteEditor';
import type { ShortcutAction } from './keyboard';
import { onPage } from './onPage';

type MenuEntry = [string, () => unknown] | null;

async function pasteFromClipboard(editor: NoteEditor): Promise<void> {
  const items = await navigator.clipboard.read();
  for (const item of items) {
    const image = item.types.find((type) => type.startsWith('image/'));
    if (image) {
      await editor.insertImageBytes(new Uint8Array(await (await item.getType(image)).arrayBuffer()), image);
      return;
    }
  }
  for (const item of items) {
    if (item.types.includes('text/html')) return editor.pasteHtml(await (await item.getType('text/html')).text());
  }
  const text = await navigator.clipboard.readText();
  if (text) editor.editor.chain().focus().insertContent(text).run();
}

// The body's context menu: editing, formats, insertions, sections and tables.
export function BodyMenu(props: { editor: NoteEditor; at: { x: number; y: number }; onClose(): void; insertFromResources?: () => void }) {
  const { editor } = props;
  const ed = editor.editor;
  const exec = (command: string) => () => {
    ed.commands.focus();
    document.execCommand(command);
  };
  const run = (action: ShortcutAction) => () => editor.run(action);
  const table = editor.inTable();
  const entries: MenuEntry[] = [
    ['editor.menu.cut', exec('cut')],
    ['editor.menu.copy', exec('copy')],
    ['editor.menu.paste', () => pasteFromClipboard(editor)],
    ['editor.menu.select_all', () => ed.chain().focus().selectAll().run()],
    null,
    ['editor.menu.h1', run('heading1')],
    ['editor.menu.h2', run('heading2')],
    ['editor.menu.h3', run('heading3')],
    ['editor.menu.normal_text', () => ed.chain().focus().setParagraph().run()],
    ['editor.menu.bold', run('bold')],
    ['editor.menu.italic', run('italic')],
    ['editor.menu.underline', run('underline')],
    ['editor.menu.strikethrough', run('strikethrough')],
    ['editor.menu.highlight', run('highlight')],
    ['editor.menu.bullet_list', run('bulletList')],
    ['editor.menu.ordered_list', run('orderedList')],
    ['editor.menu.task_list', run('taskList')],
    ['editor.menu.blockquote', run('blockquote')],
    ['editor.menu.remove_format', () => ed.chain().focus().unsetAllMarks().clearNodes().run()],
    null,
    ['editor.menu.add_link', run('link')],
    ['editor.menu.insert_image', run('insertImage')],
    ['editor.menu.insert_divider', run('horizontalRule')],
    ['editor.menu.insert_accordion', () => editor.insertAccordion()],
    ...(editor.inAccordion()
      ? ([
          ['editor.menu.delete_accordion', () => editor.deleteAccordion()],
          ['editor.menu.copy_accordion', () => editor.copyAccordion()],
        ] as MenuEntry[])
      : []),
    null,
    ['editor.menu.insert_table', () => editor.insertTable()],
    ...(table
      ? ([
          editor.isTableEditing()
            ? ['editor.menu.exit_table', () => editor.setTableEditing(false)]
            : ['editor.menu.edit_table', () => editor.setTableEditing(true)],
          ['editor.menu.table_add_row_before', () => editor.tableCommand('addRowBefore')],
          ['editor.menu.table_add_row_after', () => editor.tableCommand('addRowAfter')],
          ['editor.menu.table_add_col_before', () => editor.tableCommand('addColumnBefore')],
          ['editor.menu.table_add_col_after', () => editor.tableCommand('addColumnAfter')],
          ['editor.menu.table_delete_row', () => editor.tableCommand('deleteRow')],
          ['editor.menu.table_delete_col', () => editor.tableCommand('deleteColumn')],
          ['editor.menu.table_delete', () => editor.tableCommand('deleteTable')],
        ] as MenuEntry[])
      : []),
    ...(ed.isActive('image') ? ([['editor.menu.delete_image', () => editor.deleteSelectedImage()]] as MenuEntry[]) : []),
    ...(props.insertFromResources ? ([['editor.menu.add_from_resource', props.insertFromResources]] as MenuEntry[]) : []),
  ];
  return <MenuList testId="editor-menu" at={props.at} entries={entries} onClose={props.onClose} />;
}

function MenuList(props: { testId: string; at: { x: number; y: number }; entries: MenuEntry[]; onClose(): void }) {
  const t = useTranslation();
  return onPage(
    <Menu x={props.at.x} y={props.at.y} className="qm-editor-menu" testId={props.testId} onClose={props.onClose} keepFocus>
      {props.entries.map((entry, i) =>
        entry === null ? (
          <hr key={`sep${i}`} />
        ) : (
          <button
            key={entry[0]}
            type="button"
            role="menuitem"
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              props.onClose();
              void Promise.resolve(entry[1]()).catch(() => undefined);
            }}
          >
            {t(entry[0])}
          </button>
        ),
      )}
    </Menu>,
  );
}

// An image as PNG bytes, drawn through a canvas when it is in another format.
async function imagePng(src: string): Promise<Blob> {
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.src = src;
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  canvas.getContext('2d')!.drawImage(img, 0, 0);
  return new Promise((done, fail) => canvas.toBlob((b) => (b ? done(b) : fail(new Error('no png'))), 'image/png'));
}

async function downloadImage(src: string): Promise<void> {
  const file = localFilePath(src);
  if (file) {
    const target = await dialogs.save({ defaultPath: file.split('/').pop() });
    if (target) await fs.copyFile(file, target);
    return;
  }
  const data = /^data:([^;,]+)/.exec(src);
  if (!data) return;
  const target = await dialogs.save({ defaultPath: `image.${imageFileExt(data[1])}` });
  if (target) await fs.writeFile(target, new Uint8Array(await (await fetch(src)).arrayBuffer()));
}

export function ImageMenu(props: {
  editor: NoteEditor;
  at: { x: number; y: number };
  image: { pos: number; src: string };
  onClose(): void;
}) {
  const { editor, image } = props;
  const entries: MenuEntry[] = [
    [
      'editor.menu.img_copy',
      async () => {
        const parts: Record<string, Blob> = { 'image/png': await imagePng(image.src) };
        const text = editor.imageReferenceText(image.src);
        if (text) parts['text/plain'] = new Blob([text], { type: 'text/plain' });
        await navigator.clipboard.write([new ClipboardItem(parts)]);
      },
    ],
    ['editor.menu.img_download', () => downloadImage(image.src)],
    ['editor.menu.img_add_resource', () => editor.addImageAsResource(image.src)],
    ['editor.menu.img_set_cover', () => editor.setCoverImage(image.pos)],
    [
      'editor.menu.img_delete',
      () => {
        const node = editor.editor.state.doc.nodeAt(image.pos);
        if (node?.type.name === 'image') editor.editor.view.dispatch(editor.editor.state.tr.delete(image.pos, image.pos + node.nodeSize));
      },
    ],
  ];
  return <MenuList testId="image-menu" at={props.at} entries={entries} onClose={props.onClose} />;
}
