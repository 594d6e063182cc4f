// What a note editor and the window that holds it agree on: the note it shows, the notes a
// "[[" link may name, a stored image, and the calls the editor makes into the window. Kept
// here so that the window's storage actions can build them without reaching up to the editor.

import type { EncryptedResourceRef } from './storedHtml';

export interface EditorNote {
  id: string;
  notebookId: string;
  title: string;
  content: string;
  tags: string[];
  /** Absolute path of the note folder. */
  path: string;
  isEncrypted: boolean;
  encryptedResources?: EncryptedResourceRef[] | null;
  /** The notebook's resource file extension, when it has its own. */
  encryptedExtension?: string;
}

export interface LinkTarget {
  id: string;
  title: string;
  preview?: string;
}

export interface StoredImage {
  displayUrl: string;
  reference: string;
}

export interface NoteEditorPorts {
  onContentChange(html: string, userInput: boolean): void;
  onSave(trigger?: 'autosave'): void;
  onTagsChange(tags: string[]): void;
  onTagClick(tag: string): void;
  onNoteLinkClick(noteId: string, persistentId: string): void;
  onInputActivity(): void;
  /** An error key of the `editor` namespace for the window to show. */
  onError(key: string): void;
  /** Stores image bytes as a new resource of the note. */
  storeImage(note: EditorNote, bytes: Uint8Array, mime: string): Promise<StoredImage>;
  /** Copies an image file dropped from the desktop into the note (plain notes). */
  copyImageFile(note: EditorNote, path: string): Promise<StoredImage>;
  /** Reads an image file's bytes. */
  readImageFile(path: string): Promise<{ bytes: Uint8Array; mime: string }>;
  /** Whether a file exists (a plain note's image named by a pasted reference). */
  fileExists(path: string): Promise<boolean>;
  /** Reads an image of another place (a file outside the note, another note's vault image). */
  fetchImage(src: string): Promise<{ bytes: Uint8Array; mime: string }>;
  /** Asks for a link address; null or blank does nothing. */
  promptLink(): Promise<string | null>;
  /** Opens the image file dialog. */
  pickImages(): void;
  /** Prepares an image for a drag out of the window (its stored reference when known). */
  prepareDrag(src: string, reference: string | null): Promise<{ mime: string; name: string; url: string }>;
  /** Opens an image in the system's viewer: a local file, or a vault image by its address. */
  openImage(note: EditorNote, src: string): Promise<void>;
  /** Confirms a tag for the note (a hashtag chosen or created from the list). */
  onTagConfirm(noteId: string, tag: string): void;
  /** Records an operation-log line (the dropped source draft). */
  onOpLog(op: string, detail: string): void;
  /** The cover image was set; its stored reference is the note's new thumbnail source. */
  onCoverImageSet(reference: string | null): void;
  /** Opens the search bar, with the replace field when asked. */
  openSearch(withReplace: boolean): void;
  /** Adds a shown image to the note's resources (the image menu); `reference` when known. */
  addImageResource(note: EditorNote, src: string, reference: string | null): Promise<void>;
  /** Whether an encrypted notebook is unlocked (vault images retry only then). */
  isUnlocked(notebookId: string): boolean;
  /** Listens for changes of a notebook's database by another process; returns the release. */
  onNotebookChanged(listener: (notebookId: string) => void): () => void;
}
