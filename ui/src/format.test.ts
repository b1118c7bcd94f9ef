import { describe, expect, it } from 'vitest';

import { formatBytes, formatDuration, formatSpeed, formatTime, percentOf } from './format';

// The test script runs with TZ=Asia/Shanghai (UTC+8, no daylight saving).
describe('formatters', () => {
  it.each([
    [0, undefined, '0 B'],
    [-5, undefined, '0 B'],
    [NaN, undefined, '0 B'],
    [Infinity, undefined, '0 B'],
    [0.5, undefined, '0.5 B'],
    [1023, undefined, '1023 B'],
    [1024, undefined, '1.0 KB'],
    [1536, undefined, '1.5 KB'],
    [2 * 1024 ** 3, undefined, '2.0 GB'],
    [1536, 2, '1.50 KB'],
    [1024 ** 6, undefined, '1024.0 PB'],
  ])('formatBytes(%s, %s) = %s', (n, decimals, text) => {
    expect(formatBytes(n, decimals)).toBe(text);
  });

  it('formatSpeed appends /s', () => {
    expect(formatSpeed(1536)).toBe('1.5 KB/s');
    expect(formatSpeed(0)).toBe('0 B/s');
  });

  it.each([
    [null, '--'],
    [undefined, '--'],
    [-1, '--'],
    [NaN, '--'],
    [Infinity, '--'],
    [0, '0s'],
    [5, '5s'],
    [59.2, '60s'],
    [60, '1m 0s'],
    [125, '2m 5s'],
    [3599.9, '59m 59s'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
  ])('formatDuration(%s) = %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it.each([
    [null, '--'],
    [undefined, '--'],
    [0, '--'],
    [1, '1970-01-01 08:00:01'],
    [1700000000, '2023-11-15 06:13:20'],
    [1704038400, '2024-01-01 00:00:00'],
  ])('formatTime(%s) = %s in local time', (v, text) => {
    expect(formatTime(v)).toBe(text);
  });

  it.each([
    [5, 0, 0],
    [5, -1, 0],
    [7, 5, 100],
    [1, 3, 33],
    [2, 3, 67],
    [0, 10, 0],
  ])('percentOf(%s, %s) = %s', (done, total, pct) => {
    expect(percentOf(done, total)).toBe(pct);
  });
});
