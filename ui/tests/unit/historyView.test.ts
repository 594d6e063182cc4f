import { describe, expect, it } from 'vitest';
import { vaultResourceUrl } from '../../client/vaultUrl';
import { historyTimeLabel, imageLabel, isConflictVersion } from '../../storage/historyView';

describe('history view', () => {
  it('labels times: hour and minute today, the date and time before that, hyphens without a time', () => {
    const now = new Date(2026, 2, 2, 18, 30).getTime();
    const cases: [number | null, string][] = [
      [new Date(2026, 2, 2, 9, 5).getTime(), '09:05'],
      [new Date(2026, 2, 1, 23, 59).getTime(), '2026/03/01 23:59'],
      [new Date(2025, 2, 2, 9, 5).getTime(), '2025/03/02 09:05'],
      [null, '---'],
      [NaN, '---'],
    ];
    for (const [stamp, want] of cases) expect(historyTimeLabel(stamp, now)).toBe(want);
  });

  it('turns images into labels: picture names, vault resources, anything else', () => {
    const cases: [string, string][] = [
      ['resources/cat.PNG', '🖼 cat.PNG'],
      ['resources/a%20b.jpeg?x=1', '🖼 a b.jpeg'],
      [vaultResourceUrl({ res: 'Ab12.bin', k: 'nb' }, 'vault://localhost/'), '🖼 Ab12.bin'],
      ['/vault/resource?k=nb', '🖼 [image]'],
      ['https://example.invalid/pixel', '🖼 [image]'],
      ['data:image/png;base64,AAAA', '🖼 [image]'],
    ];
    for (const [src, want] of cases) expect(imageLabel(src), src).toBe(want);
  });

  it('marks local conflict versions only', () => {
    expect(
      [
        'conflict_local_20260302T090000.html',
        'pre_conflict_local_20260302T090000.enc',
        'conflict_cloud_20260302T090000.html',
        '20260302T090000.html',
      ].map(isConflictVersion),
    ).toEqual([true, true, false, false]);
  });
});
