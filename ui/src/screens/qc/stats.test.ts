import { describe, expect, it } from 'vitest';

import type { PartCheck, QcRecord } from '../../api/types';
import {
  chartColours,
  exportFileName,
  failureBars,
  formatAlign,
  formatGapCount,
  formatSkew,
  hasTrend,
  isDarkBackground,
  summarize,
  trend,
  warningBars,
} from './stats';

const part = (passed: boolean, failures: string[] = [], warnings: string[] = []): PartCheck =>
  ({ part: 'part1', path: '/r/part1', passed, failures, warnings }) as PartCheck;

const record = (checkedAt: number, parts: PartCheck[], error: string | null = null): QcRecord =>
  ({ id: String(checkedAt), name: 'KSX_1', path: '/r', error, parts, checkedAt }) as QcRecord;

// TZ=Asia/Shanghai: local midnight of 2026-03-10 is 2026-03-09T16:00:00Z.
const NOW = new Date('2026-03-10T04:00:00Z'); // 12:00 local
const localSeconds = (iso: string) => Date.parse(iso) / 1000;

describe('summary', () => {
  it.each([
    ['no records', [], { sessions: 0, parts: 0, passedParts: 0, failedParts: 0, warnedParts: 0, sessionsWithError: 0, passRate: 0 }],
    [
      'a record without parts counts as a session only',
      [record(1, [], 'meta unreadable')],
      { sessions: 1, parts: 0, passedParts: 0, failedParts: 0, warnedParts: 0, sessionsWithError: 1, passRate: 0 },
    ],
    [
      'mixed parts',
      [
        record(1, [part(true), part(false, ['NO_FRAMES']), part(true, [], ['EYE_START_SKEW'])]),
        record(2, [part(false, ['PART_TOO_SHORT'], ['IMU_MISALIGNED', 'IMU_MISALIGNED'])]),
      ],
      { sessions: 2, parts: 4, passedParts: 2, failedParts: 2, warnedParts: 2, sessionsWithError: 0, passRate: 50 },
    ],
  ])('%s', (_, records, expected) => {
    expect(summarize(records as QcRecord[])).toEqual(expected);
  });
});

describe('distributions', () => {
  it('count every listed code, sort by count and keep list order for ties, ignore unknown codes', () => {
    const records = [
      record(1, [
        part(false, ['PART_TOO_SHORT', 'NO_FRAMES', 'BOGUS'], ['IMU_MISALIGNED', 'IMU_MISALIGNED']),
        part(false, ['NO_FRAMES', 'MISSING_FILES', 'UNSAFE_FILE'], ['EYE_START_SKEW']),
        part(false, ['PART_TOO_SHORT']),
      ]),
    ];
    expect(failureBars(records)).toEqual([
      { code: 'NO_FRAMES', count: 2, colourIndex: 2 },
      { code: 'PART_TOO_SHORT', count: 2, colourIndex: 7 },
      { code: 'MISSING_FILES', count: 1, colourIndex: 0 },
      { code: 'UNSAFE_FILE', count: 1, colourIndex: 9 },
    ]);
    // Warning colours start 3 further along the palette.
    expect(warningBars(records)).toEqual([
      { code: 'IMU_MISALIGNED', count: 2, colourIndex: 7 },
      { code: 'EYE_START_SKEW', count: 1, colourIndex: 3 },
    ]);
  });

  it('pick palette entries modulo 8 and switch palettes on a dark background', () => {
    const light = chartColours({ colorBgContainer: '#ffffff', colorText: '#000', colorTextSecondary: '#666', colorBorderSecondary: '#eee' });
    const dark = chartColours({ colorBgContainer: '#141414', colorText: '#fff', colorTextSecondary: '#aaa', colorBorderSecondary: '#333' });
    expect([light.dark, dark.dark]).toEqual([false, true]);
    expect([0, 2, 8, 9, 10].map(light.series)).toEqual(['#2a78d6', '#1baf7a', '#2a78d6', '#eb6834', '#1baf7a']);
    expect([0, 7].map(dark.series)).toEqual(['#3987e5', '#e66767']);
    expect([light.good, light.warning, light.serious, light.critical]).toEqual(['#0ca30c', '#fab219', '#ec835a', '#d03b3b']);
  });

  it.each([
    ['#ffffff', false],
    ['#000000', true],
    ['#808080', false],
    ['#7f7f7f', true],
    ['#141414', true],
    ['rgb(0,0,0)', false],
  ])('background %s is dark: %s', (bg, dark) => {
    expect(isDarkBackground(bg)).toBe(dark);
  });
});

describe('14-day trend', () => {
  it('covers today and the 13 days before it in local time, oldest first', () => {
    const days = trend(
      [
        record(localSeconds('2026-03-09T16:00:00Z'), [part(true), part(false)]), // 03-10 00:00 local
        record(localSeconds('2026-03-09T15:59:59Z'), [part(true)]), // 03-09 23:59:59 local
        record(localSeconds('2026-02-25T00:00:00Z'), [part(true)]), // 02-25 08:00 local: the first day
        record(localSeconds('2026-02-24T15:59:59Z'), [part(true)]), // 02-24 local: outside
        record(localSeconds('2026-03-10T16:00:00Z'), [part(true)]), // tomorrow local: outside
      ],
      NOW,
    );
    expect(days).toHaveLength(14);
    expect(days[0]).toEqual({ date: '2026-02-25', label: '02-25', sessions: 1, passRate: 100 });
    expect(days[12]).toEqual({ date: '2026-03-09', label: '03-09', sessions: 1, passRate: 100 });
    expect(days[13]).toEqual({ date: '2026-03-10', label: '03-10', sessions: 1, passRate: 50 });
    expect(days.slice(1, 12).every((d) => d.sessions === 0 && d.passRate === 0)).toBe(true);
    expect(hasTrend(days)).toBe(true);
  });

  it('has nothing to draw when every record is older', () => {
    const days = trend([record(localSeconds('2026-01-01T00:00:00Z'), [part(true)])], NOW);
    expect(hasTrend(days)).toBe(false);
  });
});

describe('export name', () => {
  it.each([
    ['2026-03-10T04:00:00Z', 'qc-history-2026-03-10.json'],
    // 00:30 on 03-11 in UTC+8 is still 03-10 in UTC.
    ['2026-03-10T16:30:00Z', 'qc-history-2026-03-10.json'],
  ])('at %s is %s', (iso, name) => {
    expect(exportFileName(new Date(iso))).toBe(name);
  });
});

describe('measurement formatters', () => {
  it.each([
    [null, 100, '—'],
    [undefined, 100, '—'],
    [3, null, '3'],
    [3, 0, '3'],
    [3, 300, '3 (1.00%)'],
    [1, 3, '1 (33.33%)'],
    [0, 10, '0 (0.00%)'],
  ])('formatGapCount(%s, %s) = %s', (count, frames, text) => {
    expect(formatGapCount(count, frames)).toBe(text);
  });

  it.each([
    [null, '—'],
    [-0.04, '0.0'],
    [0.049, '0.0'],
    [0, '0.0'],
    [0.05, '+0.1'],
    [12.34, '+12.3'],
    [-40, '-40.0'],
    [-0.06, '-0.1'],
  ])('formatSkew(%s) = %s', (v, text) => {
    expect(formatSkew(v)).toBe(text);
  });

  it.each([
    [null, '—'],
    [undefined, '—'],
    [0, '0.00'],
    [1.005, '1.00'],
    [12.3456, '12.35'],
  ])('formatAlign(%s) = %s', (v, text) => {
    expect(formatAlign(v)).toBe(text);
  });
});
