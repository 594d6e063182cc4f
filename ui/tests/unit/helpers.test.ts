import { describe, expect, it } from 'vitest';
import {
  checkPathLength,
  formatDate,
  formatFileSize,
  generateId,
  generateShortId,
  getFileType,
  getMimeType,
  joinPath,
  normalizePath,
  withConcurrency,
} from '../../client/helpers';

describe('shared helpers', () => {
  it('withConcurrency keeps order and the limit', async () => {
    let inFlight = 0;
    let peak = 0;
    const results = await withConcurrency([5, 1, 3, 2, 4, 0], 2, async (n) => {
      inFlight++;
      peak = Math.max(peak, inFlight);
      await new Promise((r) => setTimeout(r, n));
      inFlight--;
      if (n === 3) throw new Error('three');
      return n * 10;
    });
    expect(peak).toBe(2);
    expect(results.map((r) => (r.status === 'fulfilled' ? r.value : 'x'))).toEqual([50, 10, 'x', 20, 40, 0]);
    expect(await withConcurrency([], 4, async () => 1)).toEqual([]);
  });

  it('joins paths', () => {
    const cases: [string[], string][] = [
      [['/vault/', '/book/', '', 'note'], '/vault/book/note'],
      [['/', 'a'], '/a'],
      [['/Vault\\x', 'Note\\a'], '/Vault\\x/Note\\a'],
      [['', 'a', 'b/'], 'a/b'],
    ];
    for (const [parts, want] of cases) expect(joinPath(...parts), parts.join('|')).toBe(want);
    expect([normalizePath('/a/b///'), normalizePath('///'), normalizePath('A\\'), normalizePath('')]).toEqual(['/a/b', '/', 'A\\', '']);
  });

  it('makes ids of the documented shapes', () => {
    expect(generateShortId()).toMatch(/^[A-Za-z0-9_-]{8}$/);
    expect(generateShortId(21)).toHaveLength(21);
    const a = generateId();
    const b = generateId();
    expect(a).not.toBe(b);
    expect(a).toMatch(/^[0-9a-z]+$/);
  });

  it('formats sizes, dates, types and warnings', () => {
    expect([formatFileSize(1023), formatFileSize(1024), formatFileSize(1_048_576)]).toEqual(['1023 B', '1.0 KB', '1.0 MB']);
    const now = Date.parse('2026-01-31T12:00:00Z');
    expect(formatDate('2026-01-31T11:59:30Z', 'ja', now)).toBe('たった今');
    expect(formatDate('2026-01-31T11:15:00Z', 'de', now)).toBe('Vor 45 Min.');
    expect(formatDate('2026-01-28T12:00:00Z', 'pt', now)).toBe('3 dia(s) atrás');
    expect(formatDate('2026-01-28T12:00:00Z', 'xx', now)).toBe('3d ago');
    expect(formatDate('not a date', 'en', now)).toBe('not a date');
    expect([getFileType('A.JPEG'), getFileType('x.pdf'), getFileType('m.mkv'), getFileType('t.txt')]).toEqual([
      'image',
      'pdf',
      'video',
      'other',
    ]);
    expect([getMimeType('a.MD'), getMimeType('b.docx'), getMimeType('c')]).toEqual([
      'text/markdown',
      'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
      'application/octet-stream',
    ]);
    expect(checkPathLength('a'.repeat(250))).toBeNull();
    expect(checkPathLength('a'.repeat(251))).toBe('パスが長すぎます（251文字）。ノートブック名を短くするか、階層を浅くしてください。');
  });
});
