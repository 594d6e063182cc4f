// Asking the user whether a notebook conversion may go on although some contents will not be
// carried over. Issues nobody needs to see are left out; when only resources are missing a
// plain question suffices; anything else opens the main window's consent dialog, which lists
// the issues by group with the folders and files concerned.

import { createStore } from 'zustand/vanilla';
import { driftReasons, issueClass } from '../storage/conversionGate';
import {
  isMissingNoteBody,
  PreservationAbortedError,
  PreservationGateError,
  type PreservationDirection,
  type PreservationIssue,
} from '../storage/conversionIssues';
import { fileExtensionOf } from './registry';
import { translate, type Translate } from '../i18n/translator';
import { getWindowStore } from '../state/store';
import { pageDialogs } from '../controls/PageQuestions';

export interface ConsentNotebook {
  id: string;
  path: string;
  encryption?: Record<string, unknown>;
}

export interface ConsentRequest {
  direction: PreservationDirection;
  issues: readonly PreservationIssue[];
  notebook: ConsentNotebook;
  /** Titles by note id; notes not named here are looked up among the window's loaded notes. */
  noteTitles?: Readonly<Record<string, string>>;
  /** The run's cancellation: aborting it answers no. */
  signal?: AbortSignal;
}

export const RESOURCE_ITEMS_SHOWN = 15;
export const GROUPS_SHOWN = 50;
export const FILES_SHOWN = 50;
export const FOLDER_SHOWN_CHARS = 72;

/** The issues worth asking about. */
export const consentIssues = (issues: readonly PreservationIssue[]) => issues.filter((i) => issueClass(i) !== 'silent');

const isMissingResource = (i: PreservationIssue) => i.kind === 'missing-body' && !isMissingNoteBody(i);

/** Only missing resources and unresolved references: the short question covers them. */
export const isResourceOnly = (issues: readonly PreservationIssue[]) =>
  issues.length > 0 && issues.every((i) => isMissingResource(i) || i.kind === 'unresolved-ref');

/** `text` cut to `max` characters around a "…", two fifths of what is kept before it. */
export function shortenMiddle(text: string, max = FOLDER_SHOWN_CHARS): string {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  const kept = max - 1;
  const head = Math.floor(kept * 0.4);
  return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - (kept - head)).join('')}`;
}

const parentOf = (relPath: string) => {
  const at = relPath.lastIndexOf('/');
  return at < 0 ? '' : relPath.slice(0, at);
};
export const baseName = (relPath: string) => relPath.slice(relPath.lastIndexOf('/') + 1);

/** Kinds whose target is the note folder concerned. */
const FOLDER_TARGETS = new Set(['missing-body', 'unresolved-ref', 'orphan-folder', 'db-row-missing-note']);
/** Kinds whose target is a file; its folder is the place. */
const FILE_TARGETS = new Set(['unknown-file', 'unmerged-conflict-db']);

/** The folder (relative to the notebook, "" for its root) an issue is about, or null when it names no place. */
export function issueFolder(issue: PreservationIssue): string | null {
  if (FOLDER_TARGETS.has(issue.kind)) return issue.target;
  if (FILE_TARGETS.has(issue.kind)) return parentOf(issue.target);
  const first = issue.files?.[0];
  return first ? parentOf(first.relPath) : null;
}

/** The path a reveal of the notebook-relative `folder` is asked for. */
export const revealPath = (folder: string) => (folder === '' ? '.' : folder);

const MIRROR_SCOPES: readonly [string, string][] = [
  ['order', 'app.preserve_mirror_scope_order'],
  ['pin', 'app.preserve_mirror_scope_pin'],
  ['meta', 'app.preserve_mirror_scope_meta'],
];

/** The sentences one issue is explained with. */
export function issueMessages(issue: PreservationIssue, direction: PreservationDirection, t: Translate): string[] {
  switch (issue.kind) {
    case 'missing-body':
      return [t(isMissingNoteBody(issue) ? 'app.preserve_issue_leftover_files' : 'app.preserve_issue_missing_body')];
    case 'orphan-folder':
    case 'db-row-missing-note':
      return [t('app.preserve_issue_leftover_files')];
    case 'unresolved-ref':
      return [t('app.preserve_issue_unresolved_ref')];
    case 'unknown-file':
      return [t('app.preserve_issue_unknown_file')];
    case 'unknown-encrypted-column':
      return [t('app.preserve_issue_unknown_encrypted_column')];
    case 'unmerged-conflict-db':
      return [t('app.preserve_issue_unmerged_conflict_db')];
    case 'unknown-encrypted-notebookinfo-key':
      return [
        t(
          direction === 'remove'
            ? 'app.preserve_issue_unknown_encrypted_notebookinfo_key_remove'
            : 'app.preserve_issue_unknown_encrypted_notebookinfo_key_rebuild',
        ),
      ];
    case 'source-unstable':
      return [t('app.preserve_issue_source_unstable')];
    case 'unknown-notebookinfo-key':
      return [
        t(direction === 'setup' ? 'app.preserve_issue_unknown_notebookinfo_key_setup' : 'app.preserve_issue_unknown_notebookinfo_key'),
      ];
    case 'mirror-drift': {
      const scopeKey = MIRROR_SCOPES.find(([word]) => issue.target.includes(word))?.[1];
      const scope = scopeKey ? t(scopeKey) : issue.target;
      return driftReasons(issue).map((reason) =>
        t(`app.preserve_issue_mirror_drift_${reason}`, { scope, count: issue.drift?.pending ?? 0 }),
      );
    }
    default:
      return [t('app.preserve_issue_generic', { kind: issue.kind })];
  }
}

export interface ConsentGroup {
  key: string;
  kind: string;
  messages: string[];
  /** Where an unknown file lies: the notebook's top level or a note. */
  location: string | null;
  /** Relative to the notebook ("" for its root); null when the group names no place. */
  folder: string | null;
  /** Names the group is about that are no files on disk (missing resources, unresolved references). */
  names: string[];
  /** Files relative to the notebook, each once. */
  files: string[];
}

export type TitleOf = (noteId: string) => string;

/** The issues in groups of one kind, note and folder, at most `GROUPS_SHOWN`; `more` counts the rest. */
export function consentGroups(
  issues: readonly PreservationIssue[],
  direction: PreservationDirection,
  t: Translate,
  titleOf: TitleOf,
): { groups: ConsentGroup[]; more: number } {
  const byKey = new Map<string, ConsentGroup>();
  for (const issue of issues) {
    const folder = issueFolder(issue);
    const key = [issue.kind, issue.noteId ?? '', folder ?? '', folder === null ? issue.target : ''].join('\u0000');
    let group = byKey.get(key);
    if (!group) {
      let location: string | null = null;
      if (issue.kind === 'unknown-file') {
        const title = issue.noteId ? titleOf(issue.noteId) : null;
        location =
          title === null
            ? t('app.preserve_location_root')
            : title === ''
              ? t('app.preserve_location_note_untitled')
              : t('app.preserve_location_note', { title });
      }
      group = { key, kind: issue.kind, messages: issueMessages(issue, direction, t), location, folder, names: [], files: [] };
      byKey.set(key, group);
    }
    const name = isMissingResource(issue) || issue.kind === 'unresolved-ref' ? (issue.detail ?? issue.target) : null;
    if (name !== null && !group.names.includes(name)) group.names.push(name);
    for (const f of issue.files ?? []) if (!group.files.includes(f.relPath)) group.files.push(f.relPath);
  }
  const all = [...byKey.values()];
  return { groups: all.slice(0, GROUPS_SHOWN), more: Math.max(0, all.length - GROUPS_SHOWN) };
}

/** Whether a file of `notebook` is one of its encrypted files (named with its file extension). */
export function isEncryptedFile(notebook: ConsentNotebook, relPath: string): boolean {
  if (!notebook.encryption) return false;
  const name = baseName(relPath).toLowerCase();
  if (name.endsWith('.enc')) return true;
  const ext = (fileExtensionOf(notebook) ?? '').toLowerCase();
  return ext === '' ? !name.includes('.') : name.endsWith(ext);
}

/** The files shown by name (at most `FILES_SHOWN`), how many more there are, and the encrypted ones, only counted. */
export function fileRows(
  files: readonly string[],
  encrypted: (relPath: string) => boolean,
): { listed: string[]; more: number; encrypted: string[] } {
  const plain = files.filter((f) => !encrypted(f));
  return { listed: plain.slice(0, FILES_SHOWN), more: Math.max(0, plain.length - FILES_SHOWN), encrypted: files.filter(encrypted) };
}

/** The short question about missing resources: its title, text and buttons. */
export function resourceQuestion(
  issues: readonly PreservationIssue[],
  t: Translate,
  titleOf: TitleOf,
): { title: string; message: string; ok: string; cancel: string } {
  const lines = issues.slice(0, RESOURCE_ITEMS_SHOWN).map((i) => {
    const note = (i.noteId ? titleOf(i.noteId) : '') || t('app.resource_gate_untitled');
    return `• ${t(i.kind === 'unresolved-ref' ? 'app.resource_gate_item_unresolved' : 'app.resource_gate_item_missing', { note, name: i.detail ?? i.target })}`;
  });
  if (issues.length > RESOURCE_ITEMS_SHOWN) lines.push(t('app.resource_gate_more', { count: issues.length - RESOURCE_ITEMS_SHOWN }));
  return {
    title: t('app.resource_gate_title'),
    message: t('app.resource_gate_message', { count: issues.length, list: lines.join('\n') }),
    ok: t('app.resource_gate_continue'),
    cancel: t('app.resource_gate_abort'),
  };
}

/** A note's title for the request: the caller's, else the loaded note's, else "". */
export function noteTitleOf(
  request: Pick<ConsentRequest, 'noteTitles' | 'notebook'>,
  notes: readonly { id: string; notebookId: string; title: string }[],
): TitleOf {
  const given = request.noteTitles;
  return (noteId) =>
    given && Object.hasOwn(given, noteId)
      ? given[noteId]!
      : (notes.find((n) => n.id === noteId && n.notebookId === request.notebook.id)?.title ?? '');
}

/** Keys the open dialog keeps from the window: the function keys and reload or print. */
export function consentSwallowsKey(e: { key: string; ctrlKey: boolean }): boolean {
  if (/^F([1-9]|1\d|2[0-4])$/.test(e.key)) return true;
  return e.ctrlKey && (e.key === 'r' || e.key === 'R' || e.key === 'p' || e.key === 'P');
}

export interface ShownConsent {
  id: number;
  request: ConsentRequest;
  answer(ok: boolean): void;
}

/** The consent dialog the main window shows, if any. */
export const consentView = createStore<{ shown: ShownConsent | null; hosts: number }>(() => ({ shown: null, hosts: 0 }));

let nextId = 1;
let pending: ((ok: boolean) => void) | null = null;

/**
 * Asks whether the conversion may go on despite `issues`; resolves to the answer. No issue
 * worth asking about is a yes; a cancelled run, a change of vault, a newer request and a
 * window without the dialog are a no.
 */
export function requestPreservationConsent(request: ConsentRequest): Promise<boolean> {
  const issues = consentIssues(request.issues);
  if (issues.length === 0) return Promise.resolve(true);
  pending?.(false);
  const { signal } = request;
  if (signal?.aborted) return Promise.resolve(false);
  const store = getWindowStore();
  const vault = store.getState().vaultPath;
  const id = nextId++;
  return new Promise<boolean>((resolve) => {
    let unsubscribe = () => {};
    const finish = (ok: boolean) => {
      if (pending !== finish) return;
      pending = null;
      unsubscribe();
      signal?.removeEventListener('abort', onAbort);
      if (consentView.getState().shown?.id === id) consentView.setState({ shown: null });
      resolve(ok);
    };
    const onAbort = () => finish(false);
    pending = finish;
    signal?.addEventListener('abort', onAbort, { once: true });
    unsubscribe = store.subscribe((s) => void (s.vaultPath !== vault && finish(false)));

    const s = store.getState();
    const t: Translate = (key, params) => translate(s.appLanguage, key, params);
    const titleOf = noteTitleOf(request, s.notes);
    if (isResourceOnly(issues)) {
      const q = resourceQuestion(issues, t, titleOf);
      pageDialogs.ask(q.message, { title: q.title, okLabel: q.ok, cancelLabel: q.cancel }).then(
        (ok) => finish(ok === true),
        () => finish(false),
      );
      return;
    }
    if (consentView.getState().hosts === 0) {
      console.warn('[preservationConsent] no consent dialog in this window; answering no');
      return finish(false);
    }
    consentView.setState({ shown: { id, request: { ...request, issues }, answer: finish } });
  });
}

/** Registers a mounted dialog; the returned function unregisters it (an open request is then answered no). */
export function attachConsentHost(): () => void {
  consentView.setState((v) => ({ hosts: v.hosts + 1 }));
  return () => {
    consentView.setState((v) => ({ hosts: v.hosts - 1 }));
    if (consentView.getState().hosts === 0) consentView.getState().shown?.answer(false);
  };
}

/**
 * Runs a conversion, and when it asks for consent, asks the user and runs it again with the
 * accepted fingerprint; a run whose issues changed meanwhile asks again. A refusal throws a
 * `PreservationAbortedError` "cancelled" carrying the refused issues.
 */
export async function runWithPreservationConsent<R>(
  run: (acceptedFingerprint?: string) => Promise<R>,
  consent: Omit<ConsentRequest, 'issues'>,
): Promise<R> {
  let accepted: string | undefined;
  for (;;) {
    try {
      return await run(accepted);
    } catch (err) {
      if (!(err instanceof PreservationGateError) || err.fingerprint === accepted) throw err;
      if (!(await requestPreservationConsent({ ...consent, issues: err.issues })))
        throw new PreservationAbortedError('cancelled', err.issues);
      accepted = err.fingerprint;
    }
  }
}
