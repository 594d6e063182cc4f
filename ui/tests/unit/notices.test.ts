import { beforeAll, describe, expect, it } from 'vitest';
import type { EncryptedBlob } from '../../client/records';
import type { MessageKey } from '../../i18n/keys';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import {
  bannerShown,
  dismissalKey,
  dismissBanner,
  dragLabelText,
  driveNoticeLines,
  noticeLineText,
  NoticeDetailReader,
  parseNoticeDetail,
  uploadTimeText,
  withoutTrailingDots,
  type NoticeDetail,
} from '../../frame/notices';
import type { WinfspNotice } from '../../storage/drive';

const SEALED: EncryptedBlob = { nonce: 'n', ciphertext: 'c' };
const notice = (seq: number, key: MessageKey, o: Partial<WinfspNotice> = {}): WinfspNotice => ({
  seq,
  key,
  sealed: null,
  notebookId: null,
  fileName: null,
  path: null,
  at: seq,
  ...o,
});
const none = new Map<number, NoticeDetail>();
const noneUnlocked = () => false;

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
}

describe('main window notices', () => {
  beforeAll(async () => {
    await loadLanguage('en');
    await loadLanguage('ja');
  });
  const en = getTranslator('en');
  const ja = getTranslator('ja');

  it('five sticky notices give three lines, newest first, and the rest announced; closing one brings the next', () => {
    let notices = [1, 2, 3, 4, 5].map((seq) => notice(seq, 'resource.winfsp_apply_incomplete'));
    const first = driveNoticeLines(notices, none, noneUnlocked);
    expect(first.lines.map((l) => (l.kind === 'plain' ? l.notice.seq : null))).toEqual([5, 4, 3]);
    expect(first.more).toBe(2);
    expect(ja('resource.winfsp_notice_more', { count: first.more })).toBe(
      'ほかに 2 件の通知があります（上の通知を閉じると順に表示されます）',
    );
    notices = notices.filter((n) => n.seq !== 4);
    const after = driveNoticeLines(notices, none, noneUnlocked);
    expect(after.lines.map((l) => (l.kind === 'plain' ? l.notice.seq : null))).toEqual([5, 3, 2]);
    expect(after.more).toBe(1);
    expect(driveNoticeLines(notices.slice(0, 3), none, noneUnlocked).more).toBe(0);
  });

  it('sealed notices fold into one first line unless their notebook is unlocked here and their details were read', () => {
    const notices = [
      notice(1, 'resource.encrypt_failed_rescued', { sealed: SEALED, notebookId: 'locked' }),
      notice(2, 'resource.encrypt_failed_temp_kept', { sealed: SEALED, notebookId: 'locked' }),
      notice(3, 'resource.encrypt_failed_temp_kept', { sealed: SEALED, notebookId: 'open' }),
      notice(4, 'resource.encrypt_failed', { sealed: SEALED, notebookId: 'open' }),
      notice(5, 'resource.winfsp_apply_incomplete', { notebookId: 'locked' }),
    ];
    const details = new Map<number, NoticeDetail>([
      [1, { fileName: 'leak.pdf', path: '/x' }],
      [3, { fileName: 'a.png', path: null }],
    ]);
    const cases: { unlocked: string[]; kinds: string[]; folded: string; more: number }[] = [
      // Locked here: nothing read shows, not even details read earlier.
      {
        unlocked: [],
        kinds: ['folded', 'plain'],
        folded: 'There were 4 notices while locked Some files were rescued as unencrypted copies. 2 remain as unencrypted temporary files.',
        more: 0,
      },
      // Unlocked: the read one is a line with its name; the unread one stays folded.
      {
        unlocked: ['open'],
        kinds: ['folded', 'plain', 'detail'],
        folded: 'There were 3 notices while locked Some files were rescued as unencrypted copies. 1 remain as unencrypted temporary files.',
        more: 0,
      },
      {
        unlocked: ['open', 'locked'],
        kinds: ['folded', 'plain', 'detail'],
        folded: 'There were 2 notices while locked 1 remain as unencrypted temporary files.',
        more: 1,
      },
    ];
    for (const c of cases) {
      const { lines, more } = driveNoticeLines(notices, details, (id) => c.unlocked.includes(id));
      expect(
        lines.map((l) => l.kind),
        c.unlocked.join(),
      ).toEqual(c.kinds);
      expect(noticeLineText(en, lines[0]!).text).toBe(c.folded);
      expect(lines.flatMap((l) => [noticeLineText(en, l).fileName]).filter((f) => f !== null)).toEqual(
        c.unlocked.includes('open') ? ['a.png'] : [],
      );
      expect(more).toBe(c.more);
    }
    // A folded line without rescued copies or kept files says only the count.
    const plainFold = driveNoticeLines(
      [notice(9, 'resource.encrypt_failed', { sealed: SEALED, notebookId: 'locked' })],
      none,
      noneUnlocked,
    );
    expect(noticeLineText(en, plainFold.lines[0]!).text).toBe('There were 1 notices while locked');
  });

  it('reads each sealed notice once, retries a failure when the unlocked set changes, and drops what it read on lock', async () => {
    const asked: number[] = [];
    const answers = new Map<number, string | Error>([
      [1, JSON.stringify({ fileName: 'a.pdf', path: '/kept/a.pdf' })],
      [2, new Error('wrong key')],
      [3, '{"fileName":7}'],
    ]);
    let details: ReadonlyMap<number, NoticeDetail> = new Map();
    const reader = new NoticeDetailReader(
      async (sealed) => {
        const seq = Number(sealed.nonce);
        asked.push(seq);
        const a = answers.get(seq)!;
        if (a instanceof Error) throw a;
        return a;
      },
      (d) => (details = d),
    );
    const sealed = (seq: number, notebookId: string) =>
      notice(seq, 'resource.encrypt_failed', { sealed: { nonce: String(seq), ciphertext: 'c' }, notebookId });
    const notices = [sealed(1, 'nb'), sealed(2, 'nb'), sealed(3, 'nb'), sealed(4, 'other')];
    const settle = () => new Promise((r) => setTimeout(r, 0));
    reader.update(notices, ['nb']);
    reader.update(notices, ['nb']);
    await settle();
    expect(asked.sort()).toEqual([1, 2, 3]);
    expect([...details]).toEqual([[1, { fileName: 'a.pdf', path: '/kept/a.pdf' }]]);
    // The same set again asks for nothing; another unlock retries the two failures only.
    reader.update(notices, ['nb']);
    await settle();
    expect(asked).toHaveLength(3);
    answers.set(2, JSON.stringify({ fileName: 'b.txt' }));
    answers.set(4, JSON.stringify({ fileName: 'd.txt' }));
    reader.update(notices, ['nb', 'other']);
    await settle();
    expect(asked.slice(3).sort()).toEqual([2, 3, 4]);
    expect(details.get(2)).toEqual({ fileName: 'b.txt', path: null });
    // Locking one notebook drops its details; a dismissed notice's details go too.
    reader.update(notices.slice(1), ['other']);
    expect([...details.keys()]).toEqual([4]);
  });

  it('takes sealed details only as an object with a text file name', () => {
    const cases: [string, NoticeDetail | null][] = [
      ['{"fileName":"a.pdf","path":"/p"}', { fileName: 'a.pdf', path: '/p' }],
      ['{"fileName":"a.pdf","path":3}', { fileName: 'a.pdf', path: null }],
      ['{"path":"/p"}', null],
      ['["a.pdf"]', null],
      ['"a.pdf"', null],
      ['not json', null],
    ];
    for (const [text, want] of cases) expect(parseNoticeDetail(text), text).toEqual(want);
  });

  it('shows an upload’s remaining time only with a start, at least two files done and some left', () => {
    const now = 100_000;
    const cases: [number, number, number, string | null][] = [
      // [current, total, start, text]
      [0, 1, now - 10_000, null],
      [1, 1, now - 10_000, null],
      [1, 10, now - 10_000, null],
      [2, 10, now - 10_000, 'About 40s left'],
      [5, 10, now - 50_000, 'About 50s left'],
      [2, 10, now - 30_000, 'About 2min left'],
      [10, 10, now - 10_000, null],
      [5, 10, 0, null],
    ];
    for (const [current, total, startTime, want] of cases)
      expect(uploadTimeText('en', { current, total, startTime, fileName: 'x' }, now), `${current}/${total}`).toBe(want);
    expect(uploadTimeText('ja', { current: 3, total: 10, startTime: now - 3_000, fileName: 'x' }, now)).toBe('残り約7秒');
    expect(['保存中...', 'Saving…', 'Wird gespeichert．．', 'Done'].map(withoutTrailingDots)).toEqual([
      '保存中',
      'Saving',
      'Wird gespeichert',
      'Done',
    ]);
  });

  it('hides a dismissed banner until its set of entries changes, per notebook and kind', () => {
    const storage = new MemoryStorage();
    expect(bannerShown(storage, 'excludedNotes', 'nbA', [])).toBe(false);
    expect(bannerShown(storage, 'excludedNotes', 'nbA', ['n2', 'n1'])).toBe(true);
    dismissBanner(storage, 'excludedNotes', 'nbA', ['n2', 'n1']);
    expect(storage.items.get('excludedNotesDismissed:nbA')).toBe('n1,n2');
    const cases: [Parameters<typeof bannerShown>[1], string, string[], boolean][] = [
      ['excludedNotes', 'nbA', ['n1', 'n2'], false],
      ['excludedNotes', 'nbA', ['n2', 'n1'], false],
      ['excludedNotes', 'nbA', ['n1'], true],
      ['excludedNotes', 'nbA', ['n1', 'n2', 'n3'], true],
      ['excludedNotes', 'nbB', ['n1', 'n2'], true],
      ['rollbackDetections', 'nbA', ['n1', 'n2'], true],
    ];
    for (const [kind, nb, ids, shown] of cases) expect(bannerShown(storage, kind, nb, ids), `${kind} ${nb} ${ids.join()}`).toBe(shown);
    expect(dismissalKey('rollbackDetections', 'nbA')).toBe('rollbackDetectionsDismissed:nbA');
    // Storage that cannot be read hides nothing.
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(bannerShown(broken, 'excludedNotes', 'nbA', ['n1'])).toBe(true);
    expect(() => dismissBanner(broken, 'excludedNotes', 'nbA', ['n1'])).not.toThrow();
  });

  it('labels a drag by its kind', () => {
    const cases: [string, boolean, string[], string | null][] = [
      ['note', true, ['a'], 'Note'],
      ['note', true, ['a', 'b', 'c'], '3 notes'],
      ['note-reorder', true, [], 'Note'],
      ['folio-reorder', true, [], 'Folio'],
      ['nb-reorder', true, [], 'Notebook'],
      ['resource', true, [], 'File'],
      ['none', true, [], null],
      ['note', false, ['a', 'b'], null],
    ];
    for (const [dragKind, isDragging, draggingNoteIds, want] of cases)
      expect(dragLabelText(en, { dragKind: dragKind as never, isDragging, draggingNoteIds }), dragKind).toBe(want);
    expect(dragLabelText(ja, { dragKind: 'note', isDragging: true, draggingNoteIds: ['a', 'b'] })).toBe('2件のノート');
  });
});
