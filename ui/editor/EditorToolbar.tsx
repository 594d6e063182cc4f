// The editor's toolbar: the two source-view switches, the tag field, a button per formatting
// action, and the window's own controls at its end.

import type { ReactNode } from 'react';
import {
  Bold,
  Eye,
  EyeOff,
  FileCode,
  FileX,
  Highlighter,
  Image as ImageIcon,
  IndentDecrease,
  IndentIncrease,
  Italic,
  Link,
  List,
  ListChecks,
  ListCollapse,
  ListOrdered,
  Code,
  Save,
  SeparatorHorizontal,
  SquareCode,
  Strikethrough,
  Table,
  TextQuote,
  Underline,
  type LucideIcon,
} from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { ShortcutAction } from './keyboard';
import type { NoteEditor } from './noteEditor';
import { TagAdder } from './TagAdder';

type ToolbarEntry = [ShortcutAction | 'table', string, LucideIcon];
const TOOLBAR: ToolbarEntry[] = [
  ['bold', 'bold', Bold],
  ['italic', 'italic', Italic],
  ['underline', 'underline', Underline],
  ['strikethrough', 'strikethrough', Strikethrough],
  ['highlight', 'highlight', Highlighter],
  ['bulletList', 'bullet_list', List],
  ['orderedList', 'ordered_list', ListOrdered],
  ['taskList', 'task_list', ListChecks],
  ['inlineCode', 'inline_code', Code],
  ['codeBlock', 'code_block', SquareCode],
  ['horizontalRule', 'divider', SeparatorHorizontal],
  ['blockquote', 'blockquote', TextQuote],
  ['link', 'link', Link],
  ['insertImage', 'image', ImageIcon],
  ['accordion', 'accordion', ListCollapse],
  ['table', 'table', Table],
  ['indent', 'indent_more', IndentIncrease],
  ['outdent', 'indent_less', IndentDecrease],
  ['save', 'save', Save],
];

/** The switches into the read-only and the editable source view. */
const SOURCE_SWITCHES: {
  action: string;
  mode: 'read' | 'source';
  key: string;
  enter: LucideIcon;
  leave: LucideIcon;
  toggle(ed: NoteEditor): void;
}[] = [
  { action: 'htmlView', mode: 'read', key: 'html_view', enter: Eye, leave: EyeOff, toggle: (ed) => ed.toggleHtmlView() },
  { action: 'htmlEdit', mode: 'source', key: 'html_edit', enter: FileCode, leave: FileX, toggle: (ed) => ed.toggleHtmlSource() },
];

// A toolbar button: its icon, and its name for the tooltip and for a screen reader.
function toolButton(action: string, label: string, Icon: LucideIcon, run: () => void, disabled?: boolean) {
  return (
    <button
      key={action}
      type="button"
      data-action={action}
      aria-label={label}
      title={label}
      disabled={disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={run}
    >
      <Icon size={16} aria-hidden />
    </button>
  );
}

export interface EditorToolbarProps {
  /** Null until the editor behind the view exists: the formatting buttons then do nothing. */
  editor: NoteEditor | null;
  readOnly?: boolean;
  tagCounts?: ReadonlyMap<string, number>;
  noteTags: readonly string[];
  end?: ReactNode;
}

export function EditorToolbar({ editor, readOnly, tagCounts, noteTags, end }: EditorToolbarProps) {
  const t = useTranslation();
  const act = (action: ShortcutAction | 'table') => {
    if (!editor) return;
    if (action === 'table') editor.insertTable();
    else editor.run(action);
  };
  return (
    <div className="qm-editor-toolbar" role="toolbar">
      {editor &&
        SOURCE_SWITCHES.map(({ action, mode, key, enter, leave, toggle }) => {
          // While its mode is on, a switch names and draws the way back.
          const on = editor.sourceMode() === mode;
          return toolButton(action, t(`editor.toolbar.${key}${on ? '_exit' : ''}`), on ? leave : enter, () => toggle(editor), readOnly);
        })}
      {editor && <TagAdder editor={editor} counts={tagCounts ?? new Map()} onNote={noteTags} />}
      {TOOLBAR.map(([action, key, icon]) => toolButton(action, t(`editor.toolbar.${key}`), icon, () => act(action)))}
      {end}
    </div>
  );
}
