// The shell's own services as typed calls: files, windows, dialogs, store files and window
// events. Every call goes to "plugin:<service>|<op>" through whichever host runs the page;
// the host checks it against its access table and, for files, against the file scope.

import { getBridge, type EventHandler, type Release } from './bridge';

function plugin<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return getBridge().invoke(`plugin:${op}`, args) as Promise<T>;
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

/** A file a walk found: its path below the walked folder, described as it is (a link as a link). */
export interface WalkedFile {
  path: string;
  size: number;
  /** Milliseconds since the epoch. */
  mtime: number;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FileInfo {
  size: number;
  /** Milliseconds since the epoch. */
  mtime: number;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export type BaseDirectory = 'home' | 'desktop' | 'document' | 'download' | 'temp' | 'appLocalData';

function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export interface WriteOptions {
  createNew?: boolean;
}

/** The folder that holds the absolute `path` ("/" for a name at the top). */
function folderOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

/**
 * Removes `path` (strictly below the folder `root`) and everything below it without ever following a link: the back
 * end opens the folder from `root` and removes the tree through its descriptor, a link met anywhere going as a link.
 */
const removeTree = (root: string, path: string) => plugin<null>('fs|remove_tree', { root, path });

/** The start of a batch read's answer for a file it had no room for. */
const TOO_LARGE_TOGETHER = 'the answer has no room for the file: ';

/** Files and folders below the granted folders; paths are absolute. */
export const fs = {
  exists: (path: string) => plugin<boolean>('fs|exists', { path }),
  mkdir: (path: string, options: { recursive?: boolean } = {}) => plugin<null>('fs|mkdir', { path, recursive: options.recursive ?? false }),
  readDir: (path: string) => plugin<DirEntry[]>('fs|read_dir', { path }),
  /**
   * Every file below the folder `path` in one call, depth first in each folder's order, never through a link; the
   * folders below it that could not be listed are in `failed`.
   */
  walk: (path: string) => plugin<{ files: WalkedFile[]; failed: string[] }>('fs|walk', { path }),
  readFile: async (path: string) => fromBase64(await plugin<string>('fs|read_file', { path })),
  /** `createNew`: only when nothing has the name yet (else "File exists (os error 17)"). */
  writeFile: (path: string, data: Uint8Array, options: WriteOptions = {}) =>
    plugin<null>('fs|write_file', { path, data: toBase64(data), ...(options.createNew ? { createNew: true } : {}) }),
  readTextFile: (path: string) => plugin<string>('fs|read_text_file', { path }),
  /**
   * Many files in one call, each read (and checked) as readFile reads it: one settled answer per path, in their
   * order. A file the one answer has no room for is read on its own.
   */
  readFiles: async (paths: readonly string[]): Promise<PromiseSettledResult<Uint8Array>[]> => {
    const answers = await plugin<({ ok: string } | { err: string })[]>('fs|read_files', { paths });
    return Promise.all(
      answers.map(async (a, i): Promise<PromiseSettledResult<Uint8Array>> => {
        if ('ok' in a) return { status: 'fulfilled', value: fromBase64(a.ok) };
        if (!a.err.startsWith(TOO_LARGE_TOGETHER)) return { status: 'rejected', reason: new Error(a.err) };
        try {
          return { status: 'fulfilled', value: await fs.readFile(paths[i]!) };
        } catch (reason) {
          return { status: 'rejected', reason };
        }
      }),
    );
  },
  writeTextFile: (path: string, data: string, options: WriteOptions = {}) =>
    plugin<null>('fs|write_text_file', { path, data, ...(options.createNew ? { createNew: true } : {}) }),
  /**
   * Many text files in one call, each written (and checked) as writeTextFile writes it; with `folders` the missing
   * folders above each are made first. One settled answer per file, in their order.
   */
  writeTextFiles: async (
    files: readonly { path: string; data: string; createNew?: boolean }[],
    options: { folders?: boolean } = {},
  ): Promise<PromiseSettledResult<null>[]> => {
    const answers = await plugin<(null | { err: string })[]>('fs|write_files', { files, ...(options.folders ? { folders: true } : {}) });
    return answers.map((a) => (a === null ? { status: 'fulfilled', value: null } : { status: 'rejected', reason: new Error(a.err) }));
  },
  /** `recursive`: the tree goes as removeTree takes it, below the folder that holds `path`. */
  remove: (path: string, options: { recursive?: boolean } = {}) =>
    options.recursive ? removeTree(folderOf(path), path) : plugin<null>('fs|remove', { path, recursive: false }),
  removeTree,
  rename: (oldPath: string, newPath: string) => plugin<null>('fs|rename', { oldPath, newPath }),
  copyFile: (fromPath: string, toPath: string) => plugin<null>('fs|copy_file', { fromPath, toPath }),
  stat: (path: string) => plugin<FileInfo>('fs|stat', { path }),
  lstat: (path: string) => plugin<FileInfo>('fs|lstat', { path }),
  resolveDirectory: (directory: BaseDirectory) => plugin<string>('path|resolve_directory', { directory }),
};

export interface WindowOptions {
  label: string;
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  decorations?: boolean;
  visible?: boolean;
  resizable?: boolean;
}

/** Windows by label; without a label, the calling window. */
export const windows = {
  create: (options: WindowOptions) => plugin<null>('webview|create_webview_window', { options }),
  close: (label?: string) => plugin<null>('window|close', label ? { label } : {}),
  destroy: (label?: string) => plugin<null>('window|destroy', label ? { label } : {}),
  minimize: (label?: string) => plugin<null>('window|minimize', label ? { label } : {}),
  unminimize: (label?: string) => plugin<null>('window|unminimize', label ? { label } : {}),
  focus: (label?: string) => plugin<null>('window|focus', label ? { label } : {}),
  toggleMaximize: () => plugin<null>('window|toggle_maximize'),
  setDecorations: (value: boolean) => plugin<null>('window|set_decorations', { value }),
  setContentProtected: (value: boolean) => plugin<null>('window|set_content_protected', { value }),
  theme: () => plugin<'light' | 'dark'>('window|theme'),
  isDecorated: () => plugin<boolean>('window|is_decorated'),
  isFocused: () => plugin<boolean>('window|is_focused'),
  isMaximized: (label?: string) => plugin<boolean>('window|is_maximized', label ? { label } : {}),
  isMinimized: (label?: string) => plugin<boolean>('window|is_minimized', label ? { label } : {}),
  /** The labels of every open window. */
  labels: () => plugin<string[]>('window|get_all_windows'),
  /** Moves the calling window with the pointer while its button is held. */
  startDragging: () => plugin<null>('window|start_dragging'),
};

/** A named choice of extensions the file dialog offers (letters and digits, no dot). */
export interface FileDialogFilter {
  name: string;
  extensions: string[];
}

export interface FileDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: FileDialogFilter[];
}

/** How a message box looks: a plain notice or question, a warning (a question whose yes destroys something) or an error. */
export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

/** Native dialogs; a cancelled file dialog answers null. */
export const dialogs = {
  open: (options: FileDialogOptions = {}) => plugin<string | string[] | null>('dialog|open', { ...options }),
  save: (options: Omit<FileDialogOptions, 'multiple' | 'directory'> = {}) => plugin<string | null>('dialog|save', { ...options }),
  message: (message: string, options: MessageOptions = {}) => plugin<boolean>('dialog|message', { message, ask: false, ...options }),
  ask: (message: string, options: MessageOptions = {}) => plugin<boolean>('dialog|message', { message, ask: true, ...options }),
};

/** Opens a web address with the desktop's default handler (the host allows only web, mail and phone links). */
export const opener = {
  openUrl: (url: string) => plugin<null>('opener|open_url', { url }),
};

/** One key-value store file of the data folder, named by its file name. */
export function store(path: string) {
  return {
    get: <T = unknown>(key: string) => plugin<T | null>('store|get', { path, key }),
    set: (key: string, value: unknown) => plugin<null>('store|set', { path, key, value }),
    has: (key: string) => plugin<boolean>('store|has', { path, key }),
    delete: (key: string) => plugin<boolean>('store|delete', { path, key }),
    clear: () => plugin<null>('store|clear', { path }),
    keys: () => plugin<string[]>('store|keys', { path }),
    entries: () => plugin<Record<string, unknown>>('store|entries', { path }),
    save: () => plugin<null>('store|save', { path }),
  };
}
export const stores = { open: store };

/**
 * Window events. A listener is also registered with the host, so that it knows, for one,
 * that the page decides about its window's close itself ("window:close-requested").
 */
export const events = {
  async listen(event: string, handler: EventHandler): Promise<Release> {
    const release = await getBridge().listen(event, handler);
    let id: number;
    try {
      id = await plugin<number>('event|listen', { event });
    } catch (err) {
      // The caller gets no release to call, so the page's own listener goes here.
      release();
      throw err;
    }
    return () => {
      release();
      void plugin('event|unlisten', { event, eventId: id }).catch(() => undefined);
    };
  },
  emit: (event: string, payload?: unknown) => getBridge().emit(event, payload ?? null, '*'),
  emitTo: (label: string, event: string, payload?: unknown) => getBridge().emit(event, payload ?? null, label),
  onCloseRequested: (handler: () => void) => events.listen('window:close-requested', () => handler()),
  onFocus: (handler: () => void) => events.listen('window:focus', () => handler()),
  onResized: (handler: (size: { width: number; height: number }) => void) =>
    events.listen('window:resized', (p) => handler(p as { width: number; height: number })),
  onDestroyed: (handler: (label: string) => void) => events.listen('window:destroyed', (p) => handler((p as { label: string }).label)),
};
