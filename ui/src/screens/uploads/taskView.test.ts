import { describe, expect, it } from 'vitest';

import { splitKey, splitPath } from './taskView';

describe('object key cut in its middle', () => {
  it.each([
    ['a.csv', '', 'a.csv'],
    ['all_raw_data/a.csv', '', 'all_raw_data/a.csv'],
    ['raw/all_raw_data/20261214_092129581/kitchen_front_part_000.csv', 'raw/all_raw_data/20261214_092129581/kitchen_', 'front_part_000.csv'],
    ['clips/\u{1F600}front_part_00.csv', 'clips/', '\u{1F600}front_part_00.csv'],
  ])('%s', (key, head, tail) => {
    expect(splitKey(key)).toEqual([head, tail]);
  });

  it("keeps the ends of one session's keys apart", () => {
    const keys = [0, 1, 2].map((i) => `raw/all_raw_data/20261214_092129581/kitchen_tidy_front_camera_part_00${i}.csv`);
    expect(new Set(keys.map((k) => splitKey(k)[1])).size).toBe(3);
  });
});

describe('path cut in its middle', () => {
  it.each([
    // The leading folders give way; the last name stays with the separator before it.
    ['/media/operator/SD_CARD/DCIM/KSX_K4B0012345_20240601_120000', '/media/operator/SD_CARD/DCIM', '/KSX_K4B0012345_20240601_120000'],
    ['tos://bucket/raw/all_raw_data/task/KSX_K4B0012345_20240601_120000/', 'tos://bucket/raw/all_raw_data/task', '/KSX_K4B0012345_20240601_120000/'],
    ['D:\\DCIM\\KSX_K4B0012345_20240601_120000', 'D:\\DCIM', '\\KSX_K4B0012345_20240601_120000'],
    ['tos://bucket', 'tos:/', '/bucket'],
    ['/KSX_A', '', '/KSX_A'],
    ['KSX_A', '', 'KSX_A'],
    ['/', '', '/'],
    ['', '', ''],
  ])('%s', (path, head, tail) => {
    expect(splitPath(path)).toEqual([head, tail]);
    expect(head + tail).toBe(path);
  });

  it("keeps each recording's own name, which the leading folders of one drive share", () => {
    const paths = ['120000', '120500', '131000'].map((t) => `/media/operator/SD_CARD/DCIM/KSX_K4B0012345_20240601_${t}`);
    const ends = paths.map((p) => splitKey(splitPath(p)[1])[1]);
    expect(new Set(ends).size).toBe(3);
    for (const end of ends) expect(end).toMatch(/_20240601_\d{6}$/);
  });
});
