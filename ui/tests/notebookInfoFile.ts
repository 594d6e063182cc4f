// A plain editor of `.notebookinfo` for tests, standing in for the notebook information
// client: reads the file, lets the edit run, and writes only if the file is still as read.

import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { NotebookInfoEditor } from '../client/mirrorReconcile';

export const editInfoFile: NotebookInfoEditor = async (nb, edit) => {
  const path = join(nb, '.notebookinfo');
  const text = readFileSync(path, 'utf8');
  let info: unknown;
  try {
    info = JSON.parse(text);
  } catch {
    return 'unreadable';
  }
  if (typeof info !== 'object' || info === null || Array.isArray(info)) return 'unreadable';
  const next = await edit(info as Record<string, unknown>);
  if (!next) return 'unchanged';
  if (readFileSync(path, 'utf8') !== text) return 'conflict';
  writeFileSync(path, JSON.stringify(next));
  return 'written';
};
