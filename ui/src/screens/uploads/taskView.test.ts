import { describe, expect, it } from 'vitest';

import { splitKey } from './taskView';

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
