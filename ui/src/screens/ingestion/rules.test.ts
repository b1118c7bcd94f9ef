import { describe, expect, it } from 'vitest';

import type { BusinessTask } from '../../api/domain';
import { entry, liveTask, recording, registered } from './fixtures';
import {
  bindFailureRow,
  blockerOf,
  canContinue,
  canUnlock,
  continueEntries,
  filterByCaptureDate,
  isCheckable,
  isConfirmedRegistration,
  isEligibleFor,
  isQualityRejected,
  isSelectable,
  type LiveTasks,
  planSubmit,
  planUnbind,
  pruneSelection,
  type RootScan,
  rowsHeight,
  samePath,
  sameSessionPath,
  type SubmitPlan,
  submitReport,
  unbindActionOf,
  uniqueRecordings,
  uploadOverview,
} from './rules';

const taskA = { source: 'personal', taskId: 'task-A', name: 'A' } as BusinessTask;
const none: LiveTasks = new Map();
const root = (path: string, paths: string[], volumeId?: string): RootScan => ({
  root: path,
  label: path,
  volumeId,
  recordings: paths.map((p) => recording(p)),
  scanning: false,
});

describe('paths', () => {
  it.each([
    ['/media/sd/KSX_1', '/media/sd/KSX_1', true],
    ['/media/sd//KSX_1/', '/media/sd/KSX_1', true],
    // On Linux a backslash is part of a name: these are two folders.
    ['/media/sd/a\\KSX_1', '/media/sd/a/KSX_1', false],
    ['/media/sd/KSX_1', '/media/sd/KSX_2', false],
    ['/media/sd/KSX_1', 'media/sd/KSX_1', false],
  ])('samePath(%j, %j) = %s', (a, b, same) => {
    expect(samePath(a, b)).toBe(same);
  });

  it.each([
    ['p/all_raw_data/A/x', 'p\\all_raw_data\\A\\x', true],
    ['/p//all_raw_data/A/x/', 'p/all_raw_data/A/x', true],
    ['p/all_raw_data/A/x', 'p/all_raw_data/B/x', false],
    ['p/all_raw_data/A', 'p/all_raw_data/A/x', false],
  ])('sameSessionPath(%j, %j) = %s', (a, b, same) => {
    expect(sameSessionPath(a, b)).toBe(same);
  });

  it('lists a recording on two roots once, from the root added first; backslash names stay apart', () => {
    const scans = new Map([
      ['/media/sd', root('/media/sd', ['/media/sd/KSX_1', '/media/sd/a\\KSX_2'])],
      ['/media', root('/media', ['/media//sd/KSX_1/', '/media/sd/a/KSX_2', '/media/other/KSX_3'])],
    ]);
    expect(uniqueRecordings(scans).map((r) => r.localPath)).toEqual([
      '/media/sd/KSX_1',
      '/media/sd/a\\KSX_2',
      '/media/sd/a/KSX_2',
      '/media/other/KSX_3',
    ]);
  });
});

describe('row classification', () => {
  const uploading = registered({ upload: 'uploading', uploadRecordId: 'u1' });
  const cases: [string, Parameters<typeof recording>[1], Record<string, unknown>][] = [
    ['unbound', {}, { blocker: null, selectable: true, checkable: true, eligible: true }],
    ['content conflict', { conflict: entry() }, { blocker: 'CONTENT_CONFLICT', selectable: false, checkable: false, eligible: false }],
    ['existing task path', { hasExistingTaskPath: true }, { blocker: 'ALREADY_HAS_TASK_PATH', selectable: false, checkable: false }],
    ['bound to the task', { entry: entry() }, { blocker: null, selectable: true, eligible: true, unbind: 'remove' }],
    ['failed under another task', { entry: entry({ taskId: 'B', registration: 'failed' }) }, { eligible: true, unbind: 'remove' }],
    ['registering', { entry: entry({ registration: 'registering' }) }, { blocker: 'ALREADY_SENT', selectable: false, checkable: true, eligible: false, unbind: 'skip', unlock: false }],
    ['unconfirmed', { entry: entry({ registration: 'pendingConfirmation' }) }, { unbind: 'skip', unlock: false }],
    ['registered to the task, ready', { entry: registered() }, { selectable: true, eligible: true, continue: true, unbind: 'unlock', unlock: true }],
    ['registered to another task', { entry: registered({ taskId: 'B' }) }, { selectable: true, eligible: false, continue: true }],
    ['registered, partially uploaded', { entry: registered({ upload: 'partiallyUploaded' }) }, { continue: true }],
    ['registered, uploaded', { entry: registered({ upload: 'uploaded' }) }, { selectable: false, continue: false, unbind: 'unlock' }],
    ['registered under another path', { entry: registered({ serverSessionPath: 'p/x' }) }, { confirmed: false, continue: false, selectable: false }],
    ['registered without platform path', { entry: registered({ serverSessionPath: undefined }) }, { confirmed: false }],
    ['uploading without live task', { entry: uploading }, { unbind: 'skip', unlock: false }],
    ['quality rejected', { entry: registered({ upload: 'qualityRejected' }) }, { rejected: true }],
    ['check without uploadable part', { entry: registered({ qcCheck: { name: 'x', path: 'x', parts: [], checkedAt: 1, hasUploadable: false } }) }, { rejected: true }],
  ];

  it.each(cases)('%s', (_, over, expected) => {
    const rec = recording('/media/sd/KSX_1', over);
    const actual: Record<string, unknown> = {
      blocker: blockerOf(rec),
      selectable: isSelectable(rec),
      checkable: isCheckable(rec),
      eligible: isEligibleFor(rec, taskA),
    };
    if (rec.entry) {
      Object.assign(actual, {
        confirmed: isConfirmedRegistration(rec.entry),
        continue: canContinue(rec.entry),
        rejected: isQualityRejected(rec.entry),
        unbind: unbindActionOf(rec.entry, none),
        unlock: canUnlock(rec.entry, none, false),
      });
    }
    for (const [k, v] of Object.entries(expected)) expect(actual[k], k).toEqual(v);
  });

  it.each([
    ['running', 'skip'],
    ['paused', 'skip'],
    ['pending', 'skip'],
    ['completed', 'unlock'],
    ['failed', 'unlock'],
  ])('a registered entry whose live task is %s: %s, unlock offered only then', (status, action) => {
    const e = registered({ upload: 'uploading', uploadRecordId: 'u1' });
    const tasks = new Map([['u1', liveTask('u1', status)]]);
    expect(unbindActionOf(e, tasks)).toBe(action);
    expect(canUnlock(e, tasks, false)).toBe(action === 'unlock');
  });

  it('offers no unlock while a batch runs', () => {
    expect(canUnlock(registered(), none, true)).toBe(false);
  });
});

describe('capture-date filter', () => {
  const list = [
    recording('/a', { collectAt: { value: '2026-01-01T16:30:00Z', source: 'meta' } }), // 2026-01-02 00:30 in UTC+8
    recording('/b', { collectAt: { value: '2026-01-01T15:59:59Z', source: 'meta' } }), // 2026-01-01 23:59:59
    recording('/c'),
    recording('/d', { collectAt: { value: 'not a time', source: 'meta' } }),
  ];
  it.each([
    [null, ['/a', '/b', '/c', '/d']],
    [['2026-01-01', '2026-01-01'], ['/b']],
    [['2026-01-02', '2026-01-03'], ['/a']],
    [['2026-01-01', '2026-01-02'], ['/a', '/b']],
  ] as [[string, string] | null, string[]][])('range %j shows %j by the local day', (range, shown) => {
    expect(filterByCaptureDate(list, range).map((r) => r.localPath)).toEqual(shown);
  });
});

describe('selection pruning', () => {
  it.each([
    ['kept when still found', ['/sd/A'], ['/sd/A', '/sd/B'], ['/sd/A'], ['/sd/A']],
    ['dropped when gone from the rescanned root', ['/sd/A', '/sd/B'], ['/sd/A', '/sd/B'], ['/sd/A'], ['/sd/A']],
    ['kept when of another root', ['/usb/X'], ['/sd/A'], [], ['/usb/X']],
    ['kept when new to this root', ['/sd/C'], ['/sd/A'], ['/sd/A'], ['/sd/C']],
  ])('%s', (_, selected, before, after, kept) => {
    const next = pruneSelection(
      new Set(selected),
      before.map((p) => recording(p)),
      after.map((p) => recording(p)),
    );
    expect([...next]).toEqual(kept);
  });
});

describe('submit plan', () => {
  const scans = new Map([
    ['/sd', { ...root('/sd', []), volumeId: 'VOL1', recordings: [
      recording('/sd/A', { entry: entry({ id: 'eA' }) }),
      recording('/sd/B'),
      recording('/sd/C', { entry: entry({ id: 'eC', taskId: 'other', registration: 'failed' }) }),
      recording('/sd/D', { entry: registered({ id: 'eD', taskId: 'other' }) }),
      recording('/sd/E', { entry: registered({ id: 'eE' }) }),
    ] }],
    ['/folder', root('/folder', ['/folder/F'])],
  ]);
  const recs = uniqueRecordings(scans);

  it.each([
    ['submits own entries and binds the rest, with the one root volume', ['/sd/E', '/sd/B', '/sd/A', '/sd/C', '/sd/D'],
      { submitIds: ['eA', 'eE'], bindPaths: ['/sd/B', '/sd/C'], volumeId: 'VOL1', names: ['A', 'B', 'C', 'E'] }],
    ['leaves the volume out across two roots', ['/sd/B', '/folder/F'], { submitIds: [], bindPaths: ['/sd/B', '/folder/F'], volumeId: undefined }],
    ['leaves it out for a folder added by hand', ['/folder/F'], { bindPaths: ['/folder/F'], volumeId: undefined }],
    ['binds nothing when all are bound', ['/sd/A'], { submitIds: ['eA'], bindPaths: [], volumeId: undefined }],
  ])('%s', (_, paths, expected) => {
    expect(planSubmit(recs, paths, taskA, scans)).toMatchObject(expected);
  });

  it('turns bind failures into result rows and reports the submit items', () => {
    expect(bindFailureRow({ recordingName: 'B', ok: false })).toEqual({
      entryId: 'B', recordingName: 'B', stage: 'qualityCheck', ok: false, error: '绑定失败', nothingToUpload: false,
    });
    expect(bindFailureRow({ recordingName: 'B', entryId: 'x', ok: false, error: 'bad' })).toMatchObject({ entryId: 'x', error: 'bad' });
    const item = (stage: 'done' | 'reporting') => ({ entryId: 'i', recordingName: 'n', stage, ok: stage === 'done', nothingToUpload: false });
    expect(submitReport([])).toEqual({ kind: 'none' });
    expect(submitReport([item('done'), item('done')])).toEqual({ kind: 'all', count: 2 });
    expect(submitReport([item('done'), item('reporting')])).toEqual({ kind: 'partial', done: 1, total: 2 });
  });

  it('continues registered entries of other tasks, or all without a task', () => {
    const rows = [...scans.get('/sd')!.recordings];
    expect(continueEntries(rows, taskA).map((e) => e.id)).toEqual(['eD']);
    expect(continueEntries(rows, null).map((e) => e.id)).toEqual(['eD', 'eE']);
  });
});

describe('the same recording in two folders', () => {
  // A card copied to a local folder and both added: two rows, one ledger entry.
  const scansOf = (e: ReturnType<typeof entry>) =>
    new Map([
      ['/sd', { ...root('/sd', []), volumeId: 'VOL1', recordings: [recording('/sd/A', { entry: e }), recording('/sd/B')] }],
      ['/copy', { ...root('/copy', []), recordings: [recording('/copy/A', { entry: e })] }],
    ]);
  const paths = ['/sd/A', '/sd/B', '/copy/A'];
  const cases: [string, ReturnType<typeof entry>, Partial<SubmitPlan>, Record<string, unknown>, string[]][] = [
    ['bound to the task', entry({ id: 'e' }),
      { submitIds: ['e'], bindPaths: ['/sd/B'], names: ['A', 'B'] }, { removes: ['e'], unlocks: [], skips: 0, unbound: 1 }, []],
    ['bound to another task', entry({ id: 'e', taskId: 'other' }),
      { submitIds: [], bindPaths: ['/sd/A', '/sd/B'], volumeId: 'VOL1', names: ['A', 'B'] }, { removes: ['e'], skips: 0 }, []],
    ['registered to the task', registered({ id: 'e' }),
      { submitIds: ['e'], bindPaths: ['/sd/B'] }, { removes: [], unlocks: ['e'], skips: 0 }, []],
    ['registered to another task', registered({ id: 'e', taskId: 'other' }),
      { submitIds: [], bindPaths: ['/sd/B'], names: ['B'] }, { unlocks: ['e'] }, ['e']],
    ['registering', entry({ id: 'e', registration: 'registering' }),
      { submitIds: ['e'], bindPaths: ['/sd/B'] }, { removes: [], unlocks: [], skips: 1, unbound: 1 }, []],
  ];

  it.each(cases)('%s: sent, unbound and continued once', (_, e, submit, unbind, continued) => {
    const scans = scansOf(e);
    const rows = uniqueRecordings(scans);
    expect(rows).toHaveLength(3);
    expect(planSubmit(rows, paths, taskA, scans)).toMatchObject(submit);
    const plan = planUnbind(rows, none);
    expect({ ...plan, removes: plan.removes.map((x) => x.id), unlocks: plan.unlocks.map((x) => x.id) }).toMatchObject(unbind);
    expect(continueEntries(rows, taskA).map((x) => x.id)).toEqual(continued);
  });
});

describe('upload overview', () => {
  it('counts completed, active and waiting over registered entries', () => {
    const rows = [
      recording('/1', { entry: registered({ id: '1', upload: 'uploaded' }) }),
      recording('/2', { entry: registered({ id: '2', upload: 'uploading', uploadRecordId: 'u2' }) }),
      recording('/3', { entry: registered({ id: '3', upload: 'uploading', uploadRecordId: 'u3' }) }),
      recording('/4', { entry: registered({ id: '4', upload: 'uploading', uploadRecordId: 'u4' }) }),
      recording('/5', { entry: registered({ id: '5', upload: 'uploading', uploadRecordId: 'gone' }) }),
      recording('/6', { entry: registered({ id: '6' }) }),
      recording('/7', { entry: registered({ id: '7', upload: 'qualityRejected' }) }),
      recording('/8', { entry: registered({ id: '8', serverSessionPath: 'elsewhere' }) }),
      recording('/9', { entry: entry({ id: '9' }) }),
      recording('/10'),
    ];
    const tasks = new Map([
      ['u2', liveTask('u2', 'completed', 10, 10)],
      ['u3', liveTask('u3', 'running', 30, 100)],
      ['u4', liveTask('u4', 'paused', 0, 0)],
    ]);
    expect(uploadOverview(rows, tasks)).toEqual({
      registered: 7, qualityRejected: 1, total: 6, completed: 2, active: 3, waiting: 1,
      // (1 + 1 + 0.3) / 6
      percent: 38, uploadedBytes: 30, totalBytes: 100,
    });
  });

  it('is all zero without registered rows and caps a task at one', () => {
    expect(uploadOverview([recording('/1')], new Map())).toMatchObject({ registered: 0, total: 0, percent: 0 });
    const rows = [recording('/1', { entry: registered({ upload: 'uploading', uploadRecordId: 'u' }) })];
    expect(uploadOverview(rows, new Map([['u', liveTask('u', 'running', 150, 100)]])).percent).toBe(100);
  });
});

describe('unbind plan', () => {
  it('sorts the selected rows into removes, unlocks, skips and unbound', () => {
    const rows = [
      recording('/1'),
      recording('/2', { entry: entry({ id: '2' }) }),
      recording('/3', { entry: registered({ id: '3', upload: 'uploaded' }) }),
      recording('/4', { entry: registered({ id: '4', upload: 'uploading', uploadRecordId: 'u' }) }),
      recording('/5', { entry: entry({ id: '5', registration: 'registering' }) }),
    ];
    const plan = planUnbind(rows, new Map([['u', liveTask('u', 'running')]]));
    expect({ ...plan, removes: plan.removes.map((e) => e.id), unlocks: plan.unlocks.map((e) => e.id) }).toEqual({
      removes: ['2'], unlocks: ['3'], skips: 2, unbound: 1,
    });
  });
});

describe('recordings table height', () => {
  it.each([
    // Room enough: the window less 380.
    [800, 200, 420],
    // Taller content above: shorter, so the table and its bar end inside the window.
    [800, 368, 352],
    // Too little room left: the full height, and the page scrolls.
    [800, 520, 420],
    [700, 434, 320],
    [500, 100, 200],
  ])('window %d, table at %d: %d', (windowHeight, top, rows) => {
    expect(rowsHeight(windowHeight, top)).toBe(rows);
  });
});
