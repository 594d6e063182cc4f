// Store records for tests: the fields a test does not care about get neutral values, so a
// fixture names only what it is about.

import type { Notebook } from '../vault/registry';
import type { NoteEntry } from '../state/noteEntry';
import type { Folio } from '../storage/folioRows';
import type { ConflictFound } from '../storage/saveConflictCopies';

export const notebookRecord = (fields: Partial<Notebook> & Pick<Notebook, 'id'>): Notebook => ({
  name: '',
  emoji: '',
  theme: 'default',
  coverColor: '',
  isLocked: false,
  noteCount: 0,
  path: '',
  ...fields,
});

export const noteRecord = (fields: Partial<NoteEntry> & Pick<NoteEntry, 'id'>): NoteEntry => ({
  notebookId: '',
  title: '',
  content: '',
  preview: '',
  path: '',
  notePath: '',
  tags: [],
  theme: 'default',
  isPinned: false,
  createdAt: '',
  updatedAt: '',
  resources: { files: 0, images: 0 },
  isEncrypted: false,
  memberFolioIds: [],
  shardNum: 1,
  ...fields,
});

export const folioRecord = (fields: Partial<Folio> & Pick<Folio, 'id'>): Folio => ({
  notebookId: '',
  name: '',
  parentId: null,
  createdAt: '',
  updatedAt: '',
  ...fields,
});

export const conflictRecord = (fields: Partial<ConflictFound> & Pick<ConflictFound, 'noteId'>): ConflictFound => ({
  title: '',
  notebookPath: '',
  notePath: '',
  ...fields,
});
