// The storage module: the command wrappers, the error vocabulary and the shared helpers,
// imported by name from everywhere else in the interface.
export * from './bridge';
export * from './invoke';
export * from './commandTable';
export * from './commandTypes';
export * from './records';
export * from './commands';
export * from './commandWrappers';
export * from './errors';
export * from './events';
export * from './helpers';
export * from './oplog';
export * from './sessions';
// The session layer's opens and closes stand in for the bare command wrappers of the same names.
export { notesDbOpen, notesDbOpenForNotebook, notesDbClose, notesDbCloseAndRename } from './sessions';
export * from './noteBody';
export * from './dbRepair';
export * from './dbSnapshots';
export * from './rollbackCheck';
export * from './notebookSelection';
export * from './mirrorDocs';
export * from './indexFiles';
export * from './vaultPrefs';
export * from './mirrorReconcile';
export * from './mirrorDrift';
export * from './noteCount';
export * from './thumbnails';
