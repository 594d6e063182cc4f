// @vitest-environment jsdom
// The diary's body conventions and models: entries and their ids, comments, image names,
// search patterns, the calendar refresh and local filing dates. Every case runs under
// Asia/Tokyo and under America/New_York (Node follows a change of TZ at once); the
// expectations are written in local time, so that both zones must agree.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  appendComment,
  applyCalendarRows,
  calendarFromRows,
  changeBlockLabels,
  commentParagraph,
  dayQueryBounds,
  deriveEntries,
  detailMarkOf,
  followDetail,
  diaryPlainText,
  diarySearchPatterns,
  entryDateScheduledAt,
  isValidDiaryImageName,
  localDateKey,
  monthCells,
  parseEntryId,
  postBodyHtml,
  postDateScheduledAt,
  rebuiltBlock,
  removeBlock,
  removeComment,
  splitBlocks,
  stagedImageName,
  toggledRepost,
  type DiaryNote,
} from '../../organise/diaryModel';

const local = (y: number, m: number, d: number, h = 0, mi = 0) => new Date(y, m - 1, d, h, mi).getTime();
const note = (content: string, extra: Partial<DiaryNote> = {}): DiaryNote => ({
  id: 'N1',
  notebookId: 'NB',
  content,
  title: '',
  preview: 'the preview',
  createdAt: new Date(local(2026, 12, 15, 9, 30)).toISOString(),
  path: '/v/NB/shard_0001/N1',
  ...extra,
});
const derive = (n: DiaryNote) => deriveEntries(n, { window: 'main' });

const ZONES = [
  ['Asia/Tokyo', -540],
  ['America/New_York', 300],
] as const;

for (const [zone, offset] of ZONES) {
  describe(zone, () => {
    const before = process.env.TZ;
    beforeAll(() => void (process.env.TZ = zone));
    afterAll(() => void (before === undefined ? delete process.env.TZ : (process.env.TZ = before)));
    it('runs in that zone', () => expect(new Date(2026, 11, 15).getTimezoneOffset()).toBe(offset));

    describe('entries of a note', () => {
      it.each([
        ['no separator', '<p>one</p>', ['N1'], ['one']],
        ['two separators', '<p>a</p><hr data-time="" data-labels="" /><p>b</p><hr /><p>c</p>', ['N1', 'N1#1', 'N1#2'], ['a', 'b', 'c']],
        ['an hr inside a list is no separator', '<ul><li><p>x</p><hr></li></ul><p>y</p>', ['N1'], ['x\ny']],
        // The parser would end the paragraph at the hr; the blocks stay those the rewrites cut.
        ['an hr inside a paragraph', '<p>a<hr>b</p><hr /><p>c</p>', ['N1', 'N1#1'], ['a\nb', 'c']],
      ])('%s', (_name, content, ids, texts) => {
        const entries = derive(note(content));
        expect(entries.map((e) => e.id)).toEqual(ids);
        expect(entries.map((e) => e.text)).toEqual(texts);
      });

      it('dates a note by its filing date in local time, its later blocks by their own times and labels', () => {
        const blockTime = new Date(local(2026, 12, 16, 22, 5)).toISOString();
        const entries = derive(
          note(`<p>first</p><hr data-time="${blockTime}" data-labels="L2,L3" /><p>second</p>`, {
            scheduledAt: postDateScheduledAt('2026-12-20'),
            memberFolioIds: ['L1'],
          }),
        );
        expect(entries.map((e) => [e.date, e.day, e.labelIds])).toEqual([
          ['2026-12-20', 20, ['L1']],
          ['2026-12-20', 20, ['L2', 'L3']],
        ]);
        expect(entries[0]!.time).toBe('09:30:00');
        expect(entries[1]!.time).toBe('22:05:00');
        expect(entries[1]!.createdAtMs).toBe(local(2026, 12, 16, 22, 5));
        expect(deriveEntries(note('<p>x</p>'), { window: 'compact' })[0]!.time).toBe('09:30');
      });

      it('shows a note known only from its row by its preview and cover', () => {
        const [e] = derive(note('', { thumbnailSrc: 'resources/images/a.png' }));
        expect(e!.text).toBe('the preview');
        expect(e!.images.map((i) => [i.src, i.url.endsWith('/N1/resources/images/a.png')])).toEqual([['resources/images/a.png', true]]);
      });

      it('parses entry ids at the last "#", falling back to block 0', () => {
        expect(parseEntryId('N1#2')).toEqual({ noteId: 'N1', block: 2 });
        expect(parseEntryId('a#b#3')).toEqual({ noteId: 'a#b', block: 3 });
        expect(parseEntryId('N1#x')).toEqual({ noteId: 'N1#x', block: 0 });
      });

      it('skips trashed image paths and resolves plain ones under the note folder', () => {
        const [e] = derive(note('<p>t</p><img src="resources/images/a.png" /><img src="resources/.trash/b.png" />'));
        expect(e!.images).toHaveLength(1);
        expect(e!.images[0]!.url).toContain(encodeURIComponent('N1'));
        expect(e!.images[0]!.url.endsWith('/resources/images/a.png')).toBe(true);
      });
    });

    describe('rewriting blocks', () => {
      const three = '<p>a</p><hr data-time="T1" data-labels="X" /><p>b</p><hr data-time="T2" data-labels="Y" /><p>c</p>';
      it('deleting block 1 of 3 keeps blocks 0 and 2 with block 2 separator', () => {
        expect(removeBlock(three, 1)).toBe('<p>a</p><hr data-time="T2" data-labels="Y" /><p>c</p>');
        expect(splitBlocks(removeBlock(three, 1)).blocks).toEqual(['<p>a</p>', '<p>c</p>']);
      });
      it('changes only the labels of a later block separator, and not at all when nothing changes', () => {
        expect(changeBlockLabels(three, 2, { add: 'Z' })).toBe(three.replace('data-labels="Y"', 'data-labels="Y,Z"'));
        expect(changeBlockLabels(three, 2, { add: 'Y' })).toBeNull();
        expect(changeBlockLabels(three, 1, { remove: 'nope' })).toBeNull();
      });
      it('rebuilds an edited block with its images and comments after the new text', () => {
        const old = '<p>old</p><img src="resources/images/k.png" /><p>::comment:: 2026-12-15 10:00 hi</p>';
        expect(rebuiltBlock(old, 'new\nlines', ['resources/images/k.png'], [])).toBe(
          '<p>new</p><p>lines</p><img src="resources/images/k.png" /><p>::comment:: 2026-12-15 10:00 hi</p>',
        );
      });

      describe('the entry shown alone', () => {
        const t1 = new Date(local(2026, 12, 15, 10)).toISOString();
        const t2 = new Date(local(2026, 12, 15, 11)).toISOString();
        const body = `<p>a</p><hr data-time="${t1}" data-labels="" /><p>b</p><hr data-time="${t2}" data-labels="" /><p>c</p>`;
        const shown = (mark: ReturnType<typeof followDetail>, entries: ReturnType<typeof derive>) =>
          mark ? entries.find((e) => e.id === mark.id)?.text : null;
        it.each([
          ['an edit of its text', body.replace('<p>c</p>', '<p>c2</p>'), 'c2'],
          ['its own deletion', removeBlock(body, 2), null],
          // Block 2 now has the id "N1#1": the view follows it there.
          ['the deletion of the block before it', removeBlock(body, 1), 'c'],
          ['the note gone', null, null],
        ])('follows block 2 through %s', (_name, next, want) => {
          const before = derive(note(body));
          const mark = detailMarkOf(before.find((e) => e.id === 'N1#2')!, before);
          const after = next === null ? [] : derive(note(next));
          expect(shown(followDetail(mark, after), after)).toBe(want);
        });
        it('never shows the neighbour that took its id', () => {
          const before = derive(note(body));
          const mark = detailMarkOf(before.find((e) => e.id === 'N1#1')!, before);
          const after = derive(note(removeBlock(body, 1)));
          expect(after.find((e) => e.id === 'N1#1')?.text).toBe('c');
          expect(followDetail(mark, after)).toBeNull();
        });
        it('closes rather than show a neighbour when a timeless block was removed before it', () => {
          const timeless = '<p>a</p><hr /><p>b</p><hr /><p>c</p>';
          const before = derive(note(timeless));
          const mark = detailMarkOf(before.find((e) => e.id === 'N1#2')!, before);
          expect(followDetail(mark, derive(note(removeBlock(timeless, 1))))).toBeNull();
          // Unchanged entries keep the very mark (no new render state).
          expect(followDetail(mark, before)).toBe(mark);
        });
      });
    });

    describe('comments', () => {
      it('writes a reply on one line, escaped, with the local date and time', () => {
        const p = commentParagraph('a<b\n  and & more', local(2026, 12, 15, 8, 4));
        expect(p).toBe('<p>::comment:: 2026-12-15 08:04 a&lt;b and &amp; more</p>');
        const [e] = derive(note(appendComment('<p>post</p>', 0, p)));
        expect(e!.text).toBe('post');
        expect(e!.comments.map((c) => [c.text, c.timeLabel])).toEqual([['a<b and & more', '08:04']]);
      });
      it('reads a marker followed directly by a word as that word with no time, and vault comments too', () => {
        const [e] = derive(note('<p>p</p><p>::comment::word</p><div data-vault-comment="c1" data-time="bad">vault one</div>'));
        expect(e!.comments.map((c) => [c.text, c.timeLabel])).toEqual([
          ['word', ''],
          ['vault one', 'bad'],
        ]);
      });
      it('adds a reply to an earlier post of a note at the end of that post', () => {
        const body = '<p>a</p><hr data-time="" data-labels="" /><p>b</p><hr data-time="" data-labels="" /><p>c</p>';
        const entries = derive(note(appendComment(body, 1, '<p>::comment:: to b</p>')));
        expect(entries.map((e) => e.comments.map((c) => c.text))).toEqual([[], ['to b'], []]);
      });
      it('removes the n-th comment of a block', () => {
        const body = '<p>p</p><p>::comment:: one</p><p>::comment:: two</p>';
        expect(removeComment(body, 0, 1)).toBe('<p>p</p><p>::comment:: one</p>');
      });
      it('leaves comments out of the plain text', () => {
        expect(diaryPlainText('<p>a &amp; b</p><p>::comment:: x</p><p></p><p></p><p></p><h1>c</h1>')).toBe('a & b\n\nc');
      });
    });

    describe('posts, images and search', () => {
      it.each([
        ['hello\nworld', '<p>hello</p><p>world</p>'],
        ['<b>&', '<p>&lt;b&gt;&amp;</p>'],
        ['', ''],
      ])('post body of %j', (text, html) => expect(postBodyHtml(text)).toBe(html));

      it.each([
        ['diary_pick_abcdefghijkl.png', true],
        ['pick_abcdefghijkl.png', false],
        [`diary_${'a'.repeat(59)}`, false],
        ['diary_../x.png', false],
        ['diary_a b.png', false],
      ])('image name %s valid: %s', (name, ok) => expect(isValidDiaryImageName(name)).toBe(ok));

      it('makes staged names of prefix, 12 random characters and the extension', () => {
        expect(stagedImageName('diary_pick', 'photo.JPG', 'image/jpeg')).toMatch(/^diary_pick_[A-Za-z0-9]{12}\.jpg$/);
        expect(stagedImageName('diary_paste', '', 'image/webp')).toMatch(/^diary_paste_[A-Za-z0-9]{12}\.webp$/);
        expect(stagedImageName('diary_paste', '', '')).toMatch(/\.png$/);
        expect(isValidDiaryImageName(stagedImageName('diary_detail_paste', 'a.gif', ''))).toBe(true);
      });

      it('escapes the LIKE characters of a search and adds the HTML-escaped form', () => {
        expect(diarySearchPatterns('50%')).toEqual(['%50\\%%']);
        expect(diarySearchPatterns('a_b\\c')).toEqual(['%a\\_b\\\\c%']);
        expect(diarySearchPatterns('x<y')).toEqual(['%x<y%', '%x&lt;y%']);
      });

      it('reposts an entry at the given time and takes a second repost back, leaving the given map as it was', () => {
        const before = new Map([['N1#1', 5]]);
        const once = toggledRepost(before, 'N1#0', 9);
        expect([...once]).toEqual([
          ['N1#1', 5],
          ['N1#0', 9],
        ]);
        expect([...toggledRepost(once, 'N1#1', 12)]).toEqual([['N1#0', 9]]);
        expect([...before]).toEqual([['N1#1', 5]]);
      });
    });

    describe('days and the calendar', () => {
      it('files a date as local time with its offset, whose first ten characters are the day', () => {
        const at = postDateScheduledAt('2026-12-15')!;
        expect(at.slice(0, 10)).toBe('2026-12-15');
        expect(at).toMatch(/^2026-12-15T00:00:00\.000[+-]\d{2}:\d{2}$/);
        expect(Date.parse(at)).toBe(local(2026, 12, 15));
        const filed = entryDateScheduledAt('2026-12-01', local(2026, 12, 15, 23, 45) + 30_000)!;
        expect(filed.slice(0, 19)).toBe('2026-12-01T23:45:00');
        expect(localDateKey(Date.parse(filed))).toBe('2026-12-01');
      });
      it('gives the day query its local bounds', () => {
        const b = dayQueryBounds('2026-12-15');
        expect(b).toEqual({ targetDate: '2026-12-15', dayStartMs: local(2026, 12, 15), dayEndMs: local(2026, 12, 16) - 1 });
      });
      it('drops a trashed row on refresh and moves the watermark forward only', () => {
        const row = (id: string, updated: number, trashed: number | null = null) => ({
          id,
          created_at: 1,
          updated_at: updated,
          trashed_at: trashed,
          scheduled_at: null,
          preview: id,
          member_folio_ids: '["L1",3]',
          label_ids: 'bad',
          diary_pinned_at: null,
          thumbnail_src: null,
          thumbnail_resource_id: null,
        });
        const m = calendarFromRows('NB', [row('a', 10), row('b', 20)]);
        expect(m.watermark).toBe(20);
        expect(m.entries[0]!.memberFolioIds).toEqual(['L1']);
        expect(m.entries[0]!.labelIds).toEqual([]);
        const next = applyCalendarRows(m, [row('a', 5, 30), row('c', 25)]);
        expect(next.entries.map((e) => e.id).sort()).toEqual(['b', 'c']);
        expect(next.watermark).toBe(30);
      });
      it('pads a month to whole weeks starting on Sunday', () => {
        const cells = monthCells(2026, 11);
        expect(cells.length % 7).toBe(0);
        expect(cells.indexOf(1)).toBe(new Date(2026, 11, 1).getDay());
        expect(cells.filter((c) => c !== null)).toHaveLength(31);
      });
    });
  });
}
