import { describe, expect, it } from 'vitest';

import type { CleanupReport, FileRecord, SessionRecord } from '../../api/types';
import { formatBytes } from '../../format';
import {
  canCleanUp,
  cleanupToasts,
  hasUnreported,
  retryReportToast,
  retryRequest,
} from './records';

const file = (key: string, status: string): FileRecord => ({ path: `/media/sd/up/${key}`, key, size: 10, status, error: null });
const session = (path: string, reported: boolean): SessionRecord => ({ sessionPath: path, bytes: 1, reported, reportError: reported ? null : 'x' });

describe('retry request for failed files', () => {
  const base = { source: '/media/sd/up', bucket: 'bucket-a' };
  it.each([
    ['no files', [], null],
    ['nothing failed', [file('a/1.mp4', 'completed'), file('a/2.csv', 'skipped'), file('a/3.csv', 'cancelled')], null],
    [
      'only the failed files, keys kept',
      [file('p/KSX_1/part1/left.mp4', 'failed'), file('p/KSX_1/meta_1.json', 'completed'), file('p/KSX_1/part2/imu.csv', 'failed')],
      [
        { path: '/media/sd/up/p/KSX_1/part1/left.mp4', relativeKey: 'p/KSX_1/part1/left.mp4' },
        { path: '/media/sd/up/p/KSX_1/part2/imu.csv', relativeKey: 'p/KSX_1/part2/imu.csv' },
      ],
    ],
  ])('%s', (_, files, expected) => {
    const request = retryRequest({ ...base, files });
    if (expected === null) {
      expect(request).toBeNull();
      return;
    }
    // Same bucket and folder; nothing deleted, existing objects skipped, no prefix of its own.
    expect(request).toEqual({
      files: expected,
      basePath: '/media/sd/up',
      prefix: '',
      lockPrefix: '',
      bucket: 'bucket-a',
      skipExisting: true,
      deleteAfterUpload: false,
    });
  });
});

describe('clean-up toasts', () => {
  const report = (over: Partial<CleanupReport>): CleanupReport => ({ deletedFiles: 0, freedBytes: 0, skippedFiles: 0, failed: [], ...over });
  const failure = { path: '/x', error: 'busy' };
  it.each([
    ['nothing deleted', report({}), [['info', 'history.cleanupNothing', undefined]]],
    ['nothing deleted, some kept', report({ skippedFiles: 3 }), [['info', 'history.cleanupNothing', undefined]]],
    [
      'all confirmed files deleted',
      report({ deletedFiles: 4, freedBytes: 3 * 1024 * 1024 }),
      [['success', 'history.cleanupDone', { files: 4, size: '3.0 MB' }]],
    ],
    [
      'unconfirmed files kept',
      report({ deletedFiles: 2, freedBytes: 10, skippedFiles: 5 }),
      [['warning', 'history.cleanupPartial', { files: 2, skipped: 5 }]],
    ],
    [
      'deletions failed',
      report({ deletedFiles: 1, freedBytes: 1, failed: [failure, failure] }),
      [
        ['success', 'history.cleanupDone', { files: 1, size: '1 B' }],
        ['error', 'history.cleanupFailed', { count: 2 }],
      ],
    ],
    [
      'nothing deleted because every deletion failed',
      report({ failed: [failure] }),
      [
        ['info', 'history.cleanupNothing', undefined],
        ['error', 'history.cleanupFailed', { count: 1 }],
      ],
    ],
    [
      'run again: every file already gone',
      report({ deletedFiles: 8, goneFiles: 8 }),
      [['info', 'history.cleanupNothing', undefined]],
    ],
    [
      'some already gone, the rest deleted',
      report({ deletedFiles: 8, goneFiles: 3, freedBytes: 5 }),
      [['success', 'history.cleanupDone', { files: 5, size: '5 B' }]],
    ],
  ])('%s', (_, r, expected) => {
    expect(cleanupToasts(r, formatBytes).map((x) => [x.kind, x.key, x.values])).toEqual(expected);
  });

  it('names the first failed paths with their reasons', () => {
    const failed = ['/m/card/s/a.mp4', '/m/card/s/b.mp4', '/m/card/s/c.mp4', '/m/card/s/d.mp4'].map((path) => ({
      path,
      error: '/m is a symbolic link',
    }));
    const toasts = cleanupToasts(report({ failed }), formatBytes);
    expect(toasts[1]).toEqual({
      kind: 'error',
      key: 'history.cleanupFailed',
      values: { count: 4 },
      detail:
        '/m/card/s/a.mp4 (/m is a symbolic link); /m/card/s/b.mp4 (/m is a symbolic link); /m/card/s/c.mp4 (/m is a symbolic link)',
    });
  });
});

describe('report retry and menu conditions', () => {
  it.each([
    ['all reported', [session('a', true), session('b', true)], ['success', 'history.retryReportOk', { count: 2 }]],
    ['some still failing', [session('a', true), session('b', false)], ['warning', 'history.retryReportPartial', { ok: 1, total: 2 }]],
    ['none reported', [session('a', false)], ['warning', 'history.retryReportPartial', { ok: 0, total: 1 }]],
  ])('%s', (_, sessions, [kind, key, values]) => {
    expect(retryReportToast(sessions)).toEqual({ kind, key, values });
  });

  it.each([
    ['no sessions', [], false, false],
    ['all reported', [session('a', true)], false, true],
    ['none reported', [session('a', false)], true, false],
    ['mixed', [session('a', true), session('b', false)], true, true],
  ])('%s: retry report %s, delete local files %s', (_, sessions, retry, clean) => {
    expect([hasUnreported({ sessions }), canCleanUp({ sessions })]).toEqual([retry, clean]);
  });
});
