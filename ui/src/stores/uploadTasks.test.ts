import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { UploadTaskView } from '../api/types';
import type { UploadProgress } from '../bridge';
import { createUploadTaskStore, orderTaskIds, sameJson, selectActiveCount, type UploadTaskDeps } from './uploadTasks';

function progress(taskId: string, status: string, uploadedBytes = 0): UploadProgress {
  return {
    taskId,
    status,
    totalFiles: 1,
    completedFiles: 0,
    failedFiles: 0,
    skippedFiles: 0,
    totalBytes: 100,
    uploadedBytes,
    speed: 0,
    etaSeconds: null,
    reportFailedSessions: 0,
    reportErrors: [],
    files: [],
  };
}

function task(id: string, status: string, uploadedBytes = 0, createdAt = '2026-01-01T00:00:00Z'): UploadTaskView {
  return { id, status, bucket: 'b', prefix: 'p', createdAt, progress: progress(id, status, uploadedBytes) };
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A controllable native side: every call waits until the test answers it.
function fakeNative() {
  let handler: ((p: UploadProgress) => void) | null = null;
  const cancelled = vi.fn();
  const gets: { id: string; answer: Deferred<UploadTaskView> }[] = [];
  const lists: Deferred<UploadTaskView[]>[] = [];
  const deps: UploadTaskDeps = {
    listen: vi.fn(async (h) => {
      handler = h;
      return cancelled;
    }),
    getTask: vi.fn((id: string) => {
      const answer = deferred<UploadTaskView>();
      gets.push({ id, answer });
      return answer.promise;
    }),
    listTasks: vi.fn(() => {
      const answer = deferred<UploadTaskView[]>();
      lists.push(answer);
      return answer.promise;
    }),
    pause: vi.fn(async () => null),
    resume: vi.fn(async () => null),
    cancel: vi.fn(async () => null),
    clearFinished: vi.fn(async () => 2),
  };
  return { deps, cancelled, gets, lists, emit: (p: UploadProgress) => handler?.(p) };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('UploadTaskStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function subscribed(initial: UploadTaskView[] = []) {
    const native = fakeNative();
    const store = createUploadTaskStore(native.deps);
    const done = store.getState().subscribe();
    await settle();
    native.lists[0].resolve(initial);
    await done;
    return { native, store };
  }

  it('publishes two events 100 ms apart once, with the second payload', async () => {
    const { native, store } = await subscribed([task('t1', 'running')]);
    const publish = vi.fn();
    store.subscribe(publish);
    native.emit(progress('t1', 'running', 10));
    await vi.advanceTimersByTimeAsync(100);
    native.emit(progress('t1', 'running', 20));
    await vi.advanceTimersByTimeAsync(149);
    expect(publish).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(publish).toHaveBeenCalledTimes(1);
    expect(store.getState().tasks.get('t1')!.progress.uploadedBytes).toBe(20);
  });

  it('fetches an unknown task once and applies the newer buffered progress over the fetched copy', async () => {
    const { native, store } = await subscribed();
    native.emit(progress('t2', 'running', 10));
    native.emit(progress('t2', 'running', 30));
    expect(native.gets.map((g) => g.id)).toEqual(['t2']);
    // The fetched copy is older than the events that arrived meanwhile.
    native.gets[0].answer.resolve(task('t2', 'running', 5));
    await settle();
    await vi.advanceTimersByTimeAsync(250);
    expect(store.getState().tasks.get('t2')!.progress.uploadedBytes).toBe(30);
    expect(native.deps.getTask).toHaveBeenCalledTimes(1);
  });

  it('drops the event of a task whose fetch fails', async () => {
    const { native, store } = await subscribed();
    native.emit(progress('t3', 'running', 10));
    native.gets[0].answer.reject({ code: 'TASK_NOT_FOUND', message: 'task not found: t3' });
    await settle();
    await vi.advanceTimersByTimeAsync(250);
    expect(store.getState().tasks.size).toBe(0);
  });

  it('never lets a stale refresh bring a finished task back to running', async () => {
    const { native, store } = await subscribed([task('t1', 'running', 50)]);
    const refresh = store.getState().refresh();
    await settle();
    native.emit(progress('t1', 'completed', 100));
    await vi.advanceTimersByTimeAsync(250);
    expect(store.getState().tasks.get('t1')!.status).toBe('completed');
    native.lists[1].resolve([task('t1', 'running', 60)]);
    await refresh;
    expect(store.getState().tasks.get('t1')!.status).toBe('completed');
    expect(store.getState().tasks.get('t1')!.progress.uploadedBytes).toBe(100);
    // Nor does a late event.
    native.emit(progress('t1', 'running', 70));
    await vi.advanceTimersByTimeAsync(250);
    expect(store.getState().tasks.get('t1')!.status).toBe('completed');
  });

  it('drops a fetch answered after unsubscribe, and its pending flush', async () => {
    const { native, store } = await subscribed([task('t1', 'running')]);
    native.emit(progress('t1', 'running', 10));
    native.emit(progress('t9', 'running', 10));
    store.getState().unsubscribe();
    expect(native.cancelled).toHaveBeenCalledTimes(1);
    native.gets[0].answer.resolve(task('t9', 'running'));
    await settle();
    await vi.advanceTimersByTimeAsync(500);
    expect(store.getState().tasks.has('t9')).toBe(false);
    expect(store.getState().tasks.get('t1')!.progress.uploadedBytes).toBe(0);
    expect(store.getState().unlisten).toBeNull();
  });

  it('subscribes once when asked twice at the same moment, and anew after unsubscribe', async () => {
    const native = fakeNative();
    const store = createUploadTaskStore(native.deps);
    const first = store.getState().subscribe();
    const second = store.getState().subscribe();
    await settle();
    native.lists[0].resolve([]);
    await Promise.all([first, second]);
    expect(native.deps.listen).toHaveBeenCalledTimes(1);
    store.getState().unsubscribe();
    expect(native.cancelled).toHaveBeenCalledTimes(1);
    const third = store.getState().subscribe();
    await settle();
    native.lists[1].resolve([task('t1', 'pending')]);
    await third;
    expect(native.deps.listen).toHaveBeenCalledTimes(2);
    expect(store.getState().tasks.get('t1')!.status).toBe('pending');
  });

  it('cancels a subscription that completes after unsubscribe', async () => {
    const native = fakeNative();
    const listening = deferred<() => void>();
    const cancel = vi.fn();
    native.deps.listen = vi.fn(() => listening.promise);
    const store = createUploadTaskStore(native.deps);
    const pending = store.getState().subscribe();
    store.getState().unsubscribe();
    listening.resolve(cancel);
    await pending;
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(store.getState().unlisten).toBeNull();
  });

  it('keeps the subscription and an empty map when the first load fails', async () => {
    const native = fakeNative();
    const store = createUploadTaskStore(native.deps);
    const done = store.getState().subscribe();
    await settle();
    native.lists[0].reject({ code: 'NETWORK', message: 'x' });
    await done;
    expect(store.getState().unlisten).not.toBeNull();
    expect(store.getState().tasks.size).toBe(0);
  });

  it('refreshes after each action', async () => {
    const { native, store } = await subscribed();
    const cleared = store.getState().clearFinished();
    await settle();
    native.lists[1].resolve([]);
    expect(await cleared).toBe(2);
    const paused = store.getState().pause('t1');
    await settle();
    native.lists[2].resolve([task('t1', 'paused')]);
    await paused;
    expect(native.deps.pause).toHaveBeenCalledWith('t1');
    expect(store.getState().tasks.get('t1')!.status).toBe('paused');
  });
});

describe('UploadTaskStore over a long session', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const many = (n: number, status = 'completed') =>
    Array.from({ length: n }, (_, i) => task(`t${i}`, status, 100, `2026-01-01T00:00:${String(i).padStart(2, '0')}Z`));

  async function subscribed(initial: UploadTaskView[]) {
    const native = fakeNative();
    const store = createUploadTaskStore(native.deps);
    const done = store.getState().subscribe();
    await settle();
    native.lists[0].resolve(initial);
    await done;
    return { native, store };
  }

  it('a progress flush replaces only the task that changed; the others and the ids keep their identity', async () => {
    const { native, store } = await subscribed([...many(50), task('live', 'running', 0, '2026-01-02T00:00:00Z')]);
    const before = store.getState();
    native.emit(progress('live', 'running', 40));
    await vi.advanceTimersByTimeAsync(250);
    const after = store.getState();
    expect(after.tasks).not.toBe(before.tasks);
    expect(after.tasks.get('live')!.progress.uploadedBytes).toBe(40);
    expect(after.tasks.get('live')).not.toBe(before.tasks.get('live'));
    for (const [id, t] of before.tasks) if (id !== 'live') expect(after.tasks.get(id)).toBe(t);
    expect(after.taskIds).toBe(before.taskIds);
    expect(after.taskIds[0]).toBe('live');
  });

  it('publishes nothing for a payload that repeats what the task shows (a paused task every tick)', async () => {
    const paused = task('p', 'paused', 30);
    paused.progress.files = [{ path: '/d/a.csv', key: 'k/a.csv', size: 100, uploaded: 30, status: 'pending', error: null }];
    const { native, store } = await subscribed([paused, ...many(3)]);
    const publish = vi.fn();
    store.subscribe(publish);
    for (let i = 0; i < 4; i += 1) {
      native.emit(structuredClone(paused.progress));
      await vi.advanceTimersByTimeAsync(250);
    }
    expect(publish).not.toHaveBeenCalled();
    expect(store.getState().tasks.get('p')).toBe(paused);
    // A change inside the file list is a change.
    const moved = structuredClone(paused.progress);
    moved.files[0].uploaded = 60;
    native.emit(moved);
    await vi.advanceTimersByTimeAsync(250);
    expect(publish).toHaveBeenCalledTimes(1);
    expect(store.getState().tasks.get('p')!.progress.files[0].uploaded).toBe(60);
  });

  it('a refresh keeps the objects of unchanged tasks, replaces changed ones and orders new ones in', async () => {
    const { native, store } = await subscribed(many(5));
    const before = store.getState();
    const refreshed = store.getState().refresh();
    await settle();
    const listed = many(5).map((t) => structuredClone(t));
    listed[2] = task('t2', 'failed', 100, listed[2].createdAt);
    listed.push(task('new', 'pending', 0, '2026-01-03T00:00:00Z'));
    native.lists[1].resolve(listed);
    await refreshed;
    const after = store.getState();
    for (const id of ['t0', 't1', 't3', 't4']) expect(after.tasks.get(id)).toBe(before.tasks.get(id));
    expect(after.tasks.get('t2')!.status).toBe('failed');
    expect(after.taskIds).toEqual(['new', 't4', 't3', 't2', 't1', 't0']);
    // The same list again changes nothing a screen reads.
    const again = store.getState().refresh();
    await settle();
    native.lists[2].resolve(structuredClone(listed));
    await again;
    expect(store.getState().taskIds).toBe(after.taskIds);
    for (const [id, t] of after.tasks) expect(store.getState().tasks.get(id)).toBe(t);
  });

  it('clear finished still drops the finished tasks, and an event of a new task adds its id', async () => {
    const { native, store } = await subscribed([...many(4), task('run', 'running', 10, '2026-01-02T00:00:00Z')]);
    const running = store.getState().tasks.get('run');
    const cleared = store.getState().clearFinished();
    await settle();
    native.lists[1].resolve([task('run', 'running', 10, '2026-01-02T00:00:00Z')]);
    expect(await cleared).toBe(2);
    expect(store.getState().taskIds).toEqual(['run']);
    expect(store.getState().tasks.get('run')).toBe(running);
    native.emit(progress('next', 'running', 5));
    native.gets[0].answer.resolve(task('next', 'running', 0, '2026-01-03T00:00:00Z'));
    await settle();
    await vi.advanceTimersByTimeAsync(250);
    expect(store.getState().taskIds).toEqual(['next', 'run']);
    expect(store.getState().tasks.get('next')!.progress.uploadedBytes).toBe(5);
  });
});

describe('derived values', () => {
  it('orders ids by creation, newest first, and keeps the array while the order is the same', () => {
    const a = task('a', 'running', 0, '2026-01-01T00:00:00Z');
    const b = task('b', 'paused', 0, '2026-01-02T00:00:00Z');
    const c = task('c', 'paused', 0, '2026-01-02T00:00:00Z');
    const first = orderTaskIds(new Map([['a', a], ['b', b]]));
    expect(first).toEqual(['b', 'a']);
    expect(orderTaskIds(new Map([['b', b], ['a', a]]), first)).toBe(first);
    expect(orderTaskIds(new Map([['a', { ...a, status: 'completed' }], ['b', b]]), first)).toBe(first);
    // Equal creation times keep the map's order.
    expect(orderTaskIds(new Map([['a', a], ['c', c], ['b', b]]), first)).toEqual(['c', 'b', 'a']);
    expect(orderTaskIds(new Map([['a', a]]), first)).toEqual(['a']);
  });

  it.each([
    ['equal numbers', 1, 1, true],
    ['different numbers', 1, 2, false],
    ['null and an object', null, {}, false],
    ['equal nested records', { f: [{ p: 'x', e: null }] }, { f: [{ p: 'x', e: null }] }, true],
    ['a nested difference', { f: [{ p: 'x', e: null }] }, { f: [{ p: 'x', e: 'bad' }] }, false],
    ['a missing key', { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ['an extra key', { a: 1 }, { a: 1, b: 2 }, false],
    ['an array and a record', [1], { 0: 1 }, false],
    ['arrays of other lengths', [1, 2], [1], false],
  ])('compares JSON values: %s', (_, a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
  });

  it('counts pending and running tasks, not paused or finished ones', () => {
    const tasks = new Map(
      ['pending', 'running', 'running', 'paused', 'completed', 'failed'].map((s, i) => [String(i), task(String(i), s)]),
    );
    expect(selectActiveCount({ tasks })).toBe(3);
    expect(selectActiveCount({ tasks: new Map() })).toBe(0);
  });
});
