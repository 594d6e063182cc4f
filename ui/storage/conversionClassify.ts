// Which files of a notebook a conversion carries, rebuilds, drops or reports. Every file of a
// note folder and of the notebook root goes through one ordered rule table (first match wins);
// a file no rule knows is reported and blocks the run until the user agrees, so nothing is lost
// without being seen.

import { parseHistoryName } from '../client/noteBody';
import { gateIssue, type PreservationIssue } from './conversionIssues';

export type Disposition = 'transform' | 'copyVerbatim' | 'regenerate' | 'drop' | 'report';

export interface ClassificationEntry {
  relPath: string;
  ruleId: string;
  disposition: Disposition;
  reason: string;
}

interface Rule {
  id: string;
  disposition: Disposition;
  reason: string;
  test: (p: string) => boolean;
}

export const UNKNOWN_REASON = '分類できないファイル（fail-closed）';

const rx = (re: RegExp) => (p: string) => re.test(p);
const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const under = (dir: string) => (p: string) => p === dir || p.startsWith(`${dir}/`);
/** The lower-cased, "/"-separated form every rule compares. */
export function classifyKey(relPath: string): string {
  return relPath.replace(/\\/g, '/').replace(/^\/+/, '').toLowerCase();
}

function noteRules(ext: string): Rule[] {
  const e = esc(ext.toLowerCase() || '.dat');
  const r = (id: string, disposition: Disposition, reason: string, test: (p: string) => boolean): Rule => ({
    id,
    disposition,
    reason,
    test,
  });
  return [
    r('noteinfo', 'transform', 'ノート情報（未知のキーは保持）', (p) => p === '.noteinfo' || p === '._data/.noteinfo'),
    r('thumbnail', 'regenerate', 'サムネイル', rx(/^(\._data\/)?((res_\d{4}|[a-z0-9_-]{2})\/)?[a-z0-9_-]{6,40}_th(\.[a-z0-9]+)?$/)),
    r('data-bak', 'regenerate', 'バックアップ', rx(/^\._data\/[^/]+\.bak$/)),
    r('tmp', 'drop', '一時ファイル', (p) => p.endsWith('.tmp')),
    r('resguard', 'drop', '保護ジャーナル', (p) => p.startsWith('._data/.resguard')),
    r('folder-manifest', 'regenerate', 'フォルダ目録', rx(/^\._data\/(?:[^/]+\/)+[^/]*\.manifest$/)),
    r('res-named-shard-marker', 'regenerate', 'シャード印', (p) => p === '._data/.res_named_shard_v1'),
    r('data-content-cache', 'regenerate', '本文キャッシュ', (p) => p.startsWith('._data/.content_cache')),
    r('body', 'transform', '本文', (p) => p === `._data/note${ext.toLowerCase()}` || p === '._data/note.dat' || p === '._data/note.note'),
    r('resource-list', 'transform', 'リソース一覧', (p) => p === `._data/resources${ext.toLowerCase()}` || p === '._data/resources.dat'),
    // A flat resource file carries the notebook's own extension (or the old ".dat"): a user's
    // document such as "report.docx" left in `._data` is not a resource and must be reported.
    r(
      'resource',
      'transform',
      'リソース',
      rx(new RegExp(`^\\._data/(?:res_\\d{4}/[a-z0-9_-]{6,32}(\\.[^/]+)?|(?:[a-z0-9_-]{2}/)?[a-z0-9_-]{6,32}(?:${e}|\\.dat))$`)),
    ),
    r(
      'history',
      'transform',
      '履歴',
      (p) =>
        /^\._history\/[^/]+\.(html|enc)$/.test(p) &&
        parseHistoryName(p.slice('._history/'.length).replace(/^([a-z_]*?\d{8})t/, '$1T')) !== null,
    ),
    r('content-cache', 'regenerate', '本文キャッシュ', (p) => p.startsWith('.content_cache')),
    r('vcache', 'drop', '表示キャッシュ', under('.vcache')),
    r('plain-resource', 'transform', '平文リソース', (p) => p.startsWith('resources/')),
    r('legacy-images', 'transform', '旧形式の画像', (p) => p.startsWith('images/')),
    r('res-shard-marker', 'regenerate', 'シャード印', (p) => p === '._data/.res_shard_v1'),
  ];
}

const INDEX_MIRRORS = ['.folioindex', '.pinindex', '.orderindex', '.metaindex', '.facetindex'];
export const CONFLICT_DB = /^notes \(.*\)\.db$/;

const ROOT_RULES: Rule[] = (() => {
  const r = (id: string, disposition: Disposition, reason: string, test: (p: string) => boolean): Rule => ({
    id,
    disposition,
    reason,
    test,
  });
  return [
    r('cache', 'drop', 'キャッシュ', (p) => under('.vcache')(p) || under('.cache')(p)),
    r('shard-v2', 'copyVerbatim', 'シャード印', (p) => p === '.shard_v2'),
    r('legacy-folios', 'drop', '旧フォリオ', (p) =>
      ['.folios.json', '.folios.dat', '.folios.json.migrated', '.folios.dat.migrated'].includes(p),
    ),
    r('corrupt-copy', 'drop', '破損時の控え', (p) => p.startsWith('notes.db.corrupt-') || p.startsWith('.notebookinfo.corrupt-')),
    r('tmp', 'drop', '一時ファイル', (p) => p.endsWith('.tmp') || p.endsWith('.pvtmp') || p.startsWith('.pvheartbeat')),
    r('notes-db', 'transform', 'データベース（複製して補正）', (p) => p === 'notes.db'),
    r('notebookinfo', 'transform', 'ブック情報', (p) => p === '.notebookinfo'),
    r(
      'index-mirror',
      'regenerate',
      '索引の控え',
      (p) => p === '.notebookinfo.bak' || INDEX_MIRRORS.some((m) => p === m || p === `${m}.bak`),
    ),
    r('prismel', 'transform', '検索結果', (p) => p.startsWith('.kq_prismel_results')),
    r(
      'volatile',
      'drop',
      '作業用ファイル',
      (p) =>
        under('.snapshots')(p) ||
        p.startsWith('.resguard') ||
        p.startsWith('.lastfolio') ||
        ['notes.db-wal', 'notes.db-shm', 'notes.db-journal'].includes(p) ||
        p.startsWith('notes.db.clone.tmp'),
    ),
    r('unmerged-conflict-db', 'report', '未統合の競合コピー', (p) => CONFLICT_DB.test(p)),
    r('other-db', 'drop', '他のデータベース', (p) => p.endsWith('.db')),
    r('migrating', 'drop', '変換中の印', (p) => p === '.migrating'),
    r('mobile-shard-marker', 'regenerate', 'シャード印', (p) => p === '.res_shard_v1'),
    r('dropboxignore', 'drop', '同期除外の印', (p) => p === '.dropboxignore'),
  ];
})();

function classifyWith(rules: readonly Rule[], relPath: string): ClassificationEntry {
  const key = classifyKey(relPath);
  const rule = rules.find((x) => x.test(key));
  if (!rule) return { relPath, ruleId: 'unknown', disposition: 'report', reason: UNKNOWN_REASON };
  return { relPath, ruleId: rule.id, disposition: rule.disposition, reason: rule.reason };
}

const noteRuleCache = new Map<string, Rule[]>();

/** One file of a note folder, its path relative to the folder. */
export function classifyNoteFile(relPath: string, ext = '.dat'): ClassificationEntry {
  let rules = noteRuleCache.get(ext);
  if (!rules) noteRuleCache.set(ext, (rules = noteRules(ext)));
  return classifyWith(rules, relPath);
}

/** One entry of the notebook root, its path relative to the root. */
export function classifyRootFile(relPath: string): ClassificationEntry {
  return classifyWith(ROOT_RULES, relPath);
}

const SILENT_NAMES = new Set(['.ds_store', 'desktop.ini', 'thumbs.db']);
const INDEX_CONFLICT = new RegExp(`^(${INDEX_MIRRORS.map(esc).join('|')})(\\.bak)? \\(.*\\)$`);

/** An unknown file nobody needs to be asked about (system litter, office lock files, synced index copies). */
export function isSilentUnknownName(relPath: string): boolean {
  const name = classifyKey(relPath).split('/').pop() ?? '';
  return SILENT_NAMES.has(name) || name.startsWith('~$') || INDEX_CONFLICT.test(name);
}

/** Whether the files digest covers an entry. */
export const digestCovers = (e: ClassificationEntry) =>
  e.disposition === 'transform' || e.disposition === 'copyVerbatim' || e.disposition === 'report';

/** The issue an entry raises, if any; `target` is its path relative to the notebook. */
export function classificationIssue(e: ClassificationEntry, target: string, noteId?: string): PreservationIssue | null {
  const extra = { files: [{ relPath: target }], ...(noteId ? { noteId } : {}) };
  if (e.ruleId === 'unknown') return gateIssue('unknown-file', target, extra);
  if (e.ruleId === 'unmerged-conflict-db') return gateIssue('unmerged-conflict-db', target, extra);
  return null;
}

const ROOT_ALLOWED = new Set([
  'notes.db',
  'notes.db-wal',
  'notes.db-shm',
  'notes.db-journal',
  '.notebookinfo',
  '.shard_v2',
  '.kq_prismel_results',
  '.migrating',
  '.pvheartbeat',
  ...INDEX_MIRRORS.flatMap((m) => [m, `${m}.bak`]),
]);

/**
 * Whether a path (relative to the staging folder, exact case) may exist in the staging copy of
 * an encrypted destination; the run refuses a staging copy holding anything else.
 */
export function isAllowedEncryptedStagingPath(relPath: string, ext: string, direction: 'setup' | 'rebuild'): boolean {
  if (ROOT_ALLOWED.has(relPath)) return true;
  const m = /^shard_\d{4}\/[^/]+\/(.+)$/.exec(relPath);
  if (!m) return false;
  const inNote = m[1]!;
  const e = esc(ext);
  if (
    [`._data/note${ext}`, `._data/resources${ext}`, '._data/.noteinfo', '._data/.res_shard_v1', '._data/.res_named_shard_v1'].includes(
      inNote,
    )
  )
    return true;
  if (new RegExp(`^\\._data/res_\\d{4}/[a-z0-9_-]{6,32}${e}$`).test(inNote)) return true;
  const h = /^\._history\/([^/]+\.enc)$/.exec(inNote);
  if (h && parseHistoryName(h[1]!) !== null) return true;
  return direction === 'rebuild' && /^\._data\/(?!res_\d{4}\/)[^/]+\/(?:[^/]+\/)*[^/]+\.manifest$/.test(inNote);
}
