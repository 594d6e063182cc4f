// The bar over a table while table editing is on: rows and columns added or deleted, or the
// table deleted; it follows every change of the editor.

import { useEffect, useState } from 'react';
import { useTranslation } from '../state/useTranslation';
import type { NoteEditor } from './noteEditor';
import { onPage } from './onPage';

export function TableBar(props: { editor: NoteEditor }) {
  const t = useTranslation();
  const { editor } = props;
  const [box, setBox] = useState<{ left: number; top: number; width: number } | null>(null);
  useEffect(() => {
    const place = () => {
      const { $from } = editor.editor.state.selection;
      let table: Element | null = null;
      for (let d = $from.depth; d > 0 && !table; d--) {
        if ($from.node(d).type.name === 'table') table = editor.editor.view.nodeDOM($from.before(d)) as Element | null;
      }
      const r = table?.getBoundingClientRect();
      setBox(r ? { left: r.left, top: r.top - 36, width: r.width } : null);
    };
    place();
    editor.editor.on('transaction', place);
    return () => {
      editor.editor.off('transaction', place);
    };
  }, [editor]);
  if (!box) return null;
  const commands: [string, Parameters<NoteEditor['tableCommand']>[0]][] = [
    ['editor.menu.table_add_row_before', 'addRowBefore'],
    ['editor.menu.table_add_row_after', 'addRowAfter'],
    ['editor.menu.table_add_col_before', 'addColumnBefore'],
    ['editor.menu.table_add_col_after', 'addColumnAfter'],
    ['editor.menu.table_delete_row', 'deleteRow'],
    ['editor.menu.table_delete_col', 'deleteColumn'],
    ['editor.menu.table_delete', 'deleteTable'],
  ];
  return onPage(
    <div
      className="qm-table-bar"
      data-testid="table-bar"
      style={{ position: 'fixed', left: box.left, top: box.top, minWidth: box.width, height: 32 }}
    >
      {commands.map(([key, command]) => (
        <button key={command} type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => editor.tableCommand(command)}>
          {t(key)}
        </button>
      ))}
    </div>,
  );
}
