import { describe, expect, it, vi } from 'vitest';

import type { BusinessTask, LedgerEntry, ScannedRecording, SubmitResult } from '../api/domain';
import type { SubmitProgress } from '../bridge';
import { entry, recording, registered } from '../screens/ingestion/fixtures';
import { createIngestionStore, type IngestionDeps } from './ingestion';

const taskA = { source: 'personal', taskId: 'task-A', name: 'A' } as BusinessTask;

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((a) => (resolve = a));
  return { promise, resolve };
}

function setup(over: Partial<IngestionDeps> = {}) {
  let emit: (p: SubmitProgress) => void = () => {};
  const d: IngestionDeps = {
    scanRecordings: vi.fn(async () => []),
    listIngestionEntries: vi.fn(async () => []),
    bindRecordings: vi.fn(async () => []),
    submitRecordings: vi.fn(async () => []),
    unlockRecording: vi.fn(async () => null),
    unbindRecording: vi.fn(async () => null),
    listen: vi.fn(async (h) => {
      emit = h;
      return () => {};
    }),
    ...over,
  };
  return { d, store: createIngestionStore(d), emit: (p: SubmitProgress) => emit(p) };
}

const done = (entryId: string, name = entryId): SubmitResult => ({ entryId, recordingName: name, stage: 'done', ok: true, nothingToUpload: false });

describe('ingestion store scans', () => {
  it('applies only the latest scan of a root and prunes the selection', async () => {
    const answers: ReturnType<typeof deferred<ScannedRecording[]>>[] = [];
    const { store } = setup({
      scanRecordings: vi.fn(() => {
        const a = deferred<ScannedRecording[]>();
        answers.push(a);
        return a.promise;
      }),
    });
    const first = store.getState().scanRoot('/sd', 'SD', 'V1');
    answers[0].resolve([recording('/sd/A'), recording('/sd/B')]);
    await first;
    store.getState().setSelected(['/sd/A', '/sd/B', '/usb/X']);

    const older = store.getState().scanRoot('/sd', 'SD', 'V1');
    const newer = store.getState().scanRoot('/sd', 'SD', 'V1');
    answers[2].resolve([recording('/sd/A')]);
    await newer;
    answers[1].resolve([recording('/sd/A'), recording('/sd/B'), recording('/sd/C')]);
    await older;
    expect(store.getState().scans.get('/sd')!.recordings.map((r) => r.localPath)).toEqual(['/sd/A']);
    expect([...store.getState().selected]).toEqual(['/sd/A', '/usb/X']);
  });

  it('drops a scan answered after the account changed and keeps the root, empty', async () => {
    const answer = deferred<ScannedRecording[]>();
    const { store } = setup({ scanRecordings: vi.fn(() => answer.promise) });
    const scan = store.getState().scanRoot('/sd', 'SD');
    store.getState().reset();
    answer.resolve([recording('/sd/A', { entry: entry() })]);
    await scan;
    expect(store.getState().scans.get('/sd')).toMatchObject({ recordings: [], scanning: false });
  });

  it('keeps the previous recordings when a scan fails', async () => {
    const { store, d } = setup({ scanRecordings: vi.fn(async () => [recording('/sd/A')]) });
    await store.getState().scanRoot('/sd', 'SD');
    vi.mocked(d.scanRecordings).mockRejectedValueOnce({ code: 'IO', message: 'x' });
    await expect(store.getState().scanRoot('/sd', 'SD')).rejects.toEqual({ code: 'IO', message: 'x' });
    expect(store.getState().scans.get('/sd')).toMatchObject({ scanning: false, recordings: [{ localPath: '/sd/A' }] });
  });
});

describe('ingestion store batches', () => {
  const scanned = [
    recording('/sd/A', { entry: entry({ id: 'eA', recordingName: 'A' }) }),
    recording('/sd/B'),
    recording('/sd/C'),
  ];

  it('binds, submits already-bound ids first, lists results and clears the live stages', async () => {
    const { store, d, emit } = setup({
      scanRecordings: vi.fn(async () => scanned),
      bindRecordings: vi.fn(async () => [
        { recordingName: 'B', entryId: 'eB', ok: true },
        { recordingName: 'C', ok: false },
      ]),
      submitRecordings: vi.fn(async (ids: string[]) => {
        emit({ recordingName: 'A', stage: 'registering' });
        expect(store.getState()).toMatchObject({ busy: true });
        expect(store.getState().submitStages.get('A')).toBe('registering');
        return ids.map((id) => done(id));
      }),
    });
    await store.getState().scanRoot('/sd', 'SD', 'VOL');
    const items = await store.getState().submitSelected(taskA, ['/sd/C', '/sd/B', '/sd/A']);
    expect(d.bindRecordings).toHaveBeenCalledWith({ recordingPaths: ['/sd/B', '/sd/C'], task: taskA, volumeId: 'VOL' });
    expect(d.submitRecordings).toHaveBeenCalledWith(['eA', 'eB']);
    expect(items.map((i) => i.entryId)).toEqual(['eA', 'eB']);
    expect(store.getState().lastSubmitResults.map((r) => [r.entryId, r.ok, r.error])).toEqual([
      ['C', false, '绑定失败'],
      ['eA', true, undefined],
      ['eB', true, undefined],
    ]);
    expect(d.listIngestionEntries).toHaveBeenCalledTimes(1);
    expect(d.scanRecordings).toHaveBeenCalledTimes(2);
    expect(store.getState()).toMatchObject({ busy: false });
    expect(store.getState().submitStages.size).toBe(0);
    // A stage that comes in after the batch is not kept.
    emit({ recordingName: 'A', stage: 'uploading' });
    expect(store.getState().submitStages.size).toBe(0);
    // The listener is registered once for the page's life.
    await store.getState().resumeEntries(['eA']);
    expect(d.listen).toHaveBeenCalledTimes(1);
    expect(store.getState().lastSubmitResults.map((r) => r.entryId)).toEqual(['eA']);
  });

  it('ends the batch on a failed command, keeping the rows already added', async () => {
    const { store } = setup({
      scanRecordings: vi.fn(async () => scanned),
      bindRecordings: vi.fn(async () => [{ recordingName: 'B', ok: false, error: 'no' }]),
      submitRecordings: vi.fn(async () => Promise.reject({ code: 'NETWORK', message: 'down' })),
    });
    await store.getState().scanRoot('/sd', 'SD');
    await expect(store.getState().submitSelected(taskA, ['/sd/A', '/sd/B'])).rejects.toEqual({ code: 'NETWORK', message: 'down' });
    expect(store.getState().busy).toBe(false);
    expect(store.getState().lastSubmitResults.map((r) => r.error)).toEqual(['no']);
  });

  it('unbinds one after another, unlocking first, and goes on after a failure', async () => {
    const calls: string[] = [];
    const { store } = setup({
      unlockRecording: vi.fn(async (id: string) => {
        calls.push(`unlock ${id}`);
        return null;
      }),
      unbindRecording: vi.fn(async (id: string) => {
        calls.push(`unbind ${id}`);
        if (id === 'e1') throw { code: 'UNKNOWN', message: 'busy' };
        return null;
      }),
    });
    const result = await store.getState().unbindEntries({
      remove: [entry({ id: 'e1', recordingName: 'one' }), entry({ id: 'e2' })],
      unlock: [registered({ id: 'e3' })],
    });
    expect(calls).toEqual(['unbind e1', 'unbind e2', 'unlock e3', 'unbind e3']);
    expect(result.removed).toBe(2);
    expect(result.failures).toEqual([{ recordingName: 'one', error: { code: 'UNKNOWN', message: 'busy' } }]);
    expect(store.getState().busy).toBe(false);
  });

  it('sends an entry once when two rows or two bound paths lead to it', async () => {
    const shared = entry({ id: 'eA', recordingName: 'A' });
    const { store, d } = setup({
      scanRecordings: vi.fn(async (root: string) =>
        root === '/sd'
          ? [recording('/sd/A', { entry: shared }), recording('/sd/B')]
          : [recording('/copy/A', { entry: shared }), recording('/copy/B')],
      ),
      // Both copies of B bound to the one entry the ledger keeps for them.
      bindRecordings: vi.fn(async () => [
        { recordingName: 'B', entryId: 'eB', ok: true },
        { recordingName: 'B', entryId: 'eB', ok: true },
      ]),
      submitRecordings: vi.fn(async (ids: string[]) => ids.map((id) => done(id))),
    });
    await store.getState().scanRoot('/sd', 'SD');
    await store.getState().scanRoot('/copy', '/copy');
    const items = await store.getState().submitSelected(taskA, ['/sd/A', '/sd/B', '/copy/A', '/copy/B']);
    expect(d.bindRecordings).toHaveBeenCalledWith({ recordingPaths: ['/sd/B', '/copy/B'], task: taskA });
    expect(d.submitRecordings).toHaveBeenCalledWith(['eA', 'eB']);
    expect(items.map((i) => i.entryId)).toEqual(['eA', 'eB']);
    expect(store.getState().lastSubmitResults.map((r) => r.entryId)).toEqual(['eA', 'eB']);
  });

  it.each([
    ['the rescan', { scanRecordings: vi.fn(async () => Promise.reject({ code: 'DEVICE_NOT_FOUND', message: 'gone' })) }],
    ['the ledger listing', { listIngestionEntries: vi.fn(async () => Promise.reject({ code: 'IO', message: 'gone' })) }],
  ])('keeps the unbind outcome when %s after it fails, and hands that failure back apart', async (_, failing) => {
    const { store, d } = setup({
      unbindRecording: vi.fn(async (id: string) => {
        if (id === 'e2') throw { code: 'UNKNOWN', message: 'refused' };
        return null;
      }),
    });
    store.setState({ scans: new Map([['/sd', { root: '/sd', label: 'SD', recordings: [], scanning: false }]]) });
    Object.assign(d, failing);
    const result = await store.getState().unbindEntries({
      remove: [entry({ id: 'e1' }), entry({ id: 'e2', recordingName: 'two' })],
      unlock: [],
    });
    expect(result).toMatchObject({ removed: 1, failures: [{ recordingName: 'two', error: { code: 'UNKNOWN', message: 'refused' } }] });
    expect(result.refreshError).toMatchObject({ message: 'gone' });
    // Both the ledger and the roots were read again, whichever failed.
    expect(d.listIngestionEntries).toHaveBeenCalled();
    expect(d.scanRecordings).toHaveBeenCalled();
    expect(store.getState().busy).toBe(false);
  });

  it('stays busy through an unlock that ends while a submit still runs', async () => {
    const answer = deferred<SubmitResult[]>();
    const { store, emit } = setup({
      scanRecordings: vi.fn(async () => scanned),
      submitRecordings: vi.fn(() => answer.promise),
    });
    await store.getState().scanRoot('/sd', 'SD');
    const submit = store.getState().submitSelected(taskA, ['/sd/A']);
    await vi.waitFor(() => expect(store.getState().busy).toBe(true));
    await store.getState().unbindEntries({ remove: [], unlock: [registered({ id: 'eX' })] });
    expect(store.getState().busy).toBe(true);
    emit({ recordingName: 'A', stage: 'uploading' });
    expect(store.getState().submitStages.get('A')).toBe('uploading');
    answer.resolve([done('eA', 'A')]);
    await submit;
    expect(store.getState().busy).toBe(false);
  });

  it('counts the recordings of submits that have not answered, failed ones included', async () => {
    const first = deferred<SubmitResult[]>();
    let calls = 0;
    const { store } = setup({
      scanRecordings: vi.fn(async () => scanned),
      submitRecordings: vi.fn((ids: string[]) => {
        calls += 1;
        return calls === 1 ? first.promise : Promise.reject({ code: 'NETWORK', message: `down ${ids.length}` });
      }),
    });
    await store.getState().scanRoot('/sd', 'SD');
    const submit = store.getState().submitSelected(taskA, ['/sd/A']);
    await vi.waitFor(() => expect(store.getState().submitting).toBe(1));
    const resumed = store.getState().resumeEntries(['eB', 'eC']);
    await expect(resumed).rejects.toMatchObject({ code: 'NETWORK' });
    expect(store.getState().submitting).toBe(1);
    // An account change forgets the results, never the calls still running.
    store.getState().reset();
    expect(store.getState().submitting).toBe(1);
    first.resolve([done('eA', 'A')]);
    await submit;
    expect(store.getState().submitting).toBe(0);
  });
});

describe('the selection after a batch', () => {
  // Nine recordings on the card, bound on the first submit; the ledger then knows them.
  const names = Array.from({ length: 9 }, (_, i) => `KSX_${i}`);
  const bound = new Map<string, LedgerEntry>();
  const scan = () =>
    names.map((n) => recording(`/sd/${n}`, bound.has(n) ? { entry: bound.get(n)! } : {}));

  function nine() {
    bound.clear();
    return setup({
      scanRecordings: vi.fn(async () => scan()),
      bindRecordings: vi.fn(async ({ recordingPaths }: { recordingPaths: string[] }) =>
        recordingPaths.map((p) => {
          const name = p.split('/').pop()!;
          bound.set(name, registered({ id: `e-${name}`, recordingName: name, localPath: p }));
          return { recordingName: name, entryId: `e-${name}`, ok: true };
        }),
      ),
      submitRecordings: vi.fn(async (ids: string[]) => ids.map((id) => done(id))),
    });
  }

  it('holds none of the rows a submit acted on, and keeps the others', async () => {
    const { store } = nine();
    await store.getState().scanRoot('/sd', 'SD', 'VOL');
    const submitted = names.map((n) => `/sd/${n}`);
    // A row ticked by hand that the submit did not take (a folder added later) keeps its tick.
    store.getState().setSelected([...submitted, '/usb/OTHER']);
    await store.getState().submitSelected(taskA, submitted);
    expect([...store.getState().selected]).toEqual(['/usb/OTHER']);
    // Ticking two rows now selects those two, not the other seven.
    store.getState().toggleSelect('/sd/KSX_0');
    store.getState().toggleSelect('/sd/KSX_1');
    expect([...store.getState().selected].sort()).toEqual(['/sd/KSX_0', '/sd/KSX_1', '/usb/OTHER']);
  });

  it('holds none of the rows of a submit that failed either', async () => {
    const { store, d } = nine();
    vi.mocked(d.submitRecordings).mockRejectedValueOnce({ code: 'NETWORK', message: 'down' });
    await store.getState().scanRoot('/sd', 'SD', 'VOL');
    store.getState().setSelected(['/sd/KSX_0', '/sd/KSX_1']);
    await expect(store.getState().submitSelected(taskA, ['/sd/KSX_0'])).rejects.toMatchObject({ code: 'NETWORK' });
    expect([...store.getState().selected]).toEqual(['/sd/KSX_1']);
  });

  it('holds none of the rows a batch unbind or a continue acted on; skipped rows keep their ticks', async () => {
    const { store } = nine();
    await store.getState().scanRoot('/sd', 'SD', 'VOL');
    await store.getState().submitSelected(taskA, names.map((n) => `/sd/${n}`));
    store.getState().setSelected(['/sd/KSX_0', '/sd/KSX_1', '/sd/KSX_2']);
    // KSX_2 was skipped (its upload still runs): only the two unbound rows lose their ticks.
    const two = [bound.get('KSX_0')!, bound.get('KSX_1')!];
    await store.getState().unbindEntries({ remove: [], unlock: two });
    expect([...store.getState().selected]).toEqual(['/sd/KSX_2']);

    store.getState().setSelected(['/sd/KSX_2', '/sd/KSX_3']);
    await store.getState().resumeEntries(['e-KSX_3']);
    expect([...store.getState().selected]).toEqual(['/sd/KSX_2']);
  });
});
