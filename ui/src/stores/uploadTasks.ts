import { create, type StoreApi, type UseBoundStore } from 'zustand';

import * as api from '../api/commands';
import type { UploadRequest, UploadTaskView } from '../api/types';
import { onUploadProgress, type Unlisten, type UploadProgress } from '../bridge';

export const FLUSH_MS = 250;

const FINISHED = new Set(['completed', 'partiallyFailed', 'failed', 'cancelled']);
export const isFinished = (status: string) => FINISHED.has(status);

export interface UploadTaskState {
  tasks: Map<string, UploadTaskView>;
  /** The ids of `tasks`, newest first; a new array only when the set of tasks changes. */
  taskIds: string[];
  unlisten: Unlisten | null;
  subscribe(): Promise<void>;
  unsubscribe(): void;
  refresh(): Promise<void>;
  pause(taskId: string): Promise<void>;
  resume(taskId: string): Promise<void>;
  cancel(taskId: string): Promise<void>;
  clearFinished(): Promise<number>;
}

export interface UploadTaskDeps {
  listen(handler: (p: UploadProgress) => void): Promise<Unlisten>;
  getTask(taskId: string): Promise<UploadTaskView>;
  listTasks(): Promise<UploadTaskView[]>;
  pause(taskId: string): Promise<unknown>;
  resume(taskId: string): Promise<unknown>;
  cancel(taskId: string): Promise<unknown>;
  clearFinished(): Promise<number>;
}

const defaultDeps: UploadTaskDeps = {
  listen: onUploadProgress,
  getTask: api.getUploadTask,
  listTasks: api.listUploadTasks,
  pause: api.pauseUpload,
  resume: api.resumeUpload,
  cancel: api.cancelUpload,
  clearFinished: api.clearFinishedTasks,
};

// A finished task never goes back to an unfinished state, whatever arrives late.
function newer(current: UploadTaskView | undefined, next: UploadTaskView): UploadTaskView {
  if (current && isFinished(current.status) && !isFinished(next.status)) return current;
  return next;
}

/** Structural equality of two values read from JSON. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!Object.hasOwn(b, k) || !sameJson((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

const byCreatedDesc = (a: UploadTaskView, b: UploadTaskView) =>
  a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;

/** The ids newest first (ties in map order); `previous` itself while it already says that. */
export function orderTaskIds(tasks: ReadonlyMap<string, UploadTaskView>, previous: string[] = []): string[] {
  const ids = [...tasks.values()].sort(byCreatedDesc).map((t) => t.id);
  return ids.length === previous.length && ids.every((id, i) => id === previous[i]) ? previous : ids;
}

export function createUploadTaskStore(deps: UploadTaskDeps = defaultDeps): UseBoundStore<StoreApi<UploadTaskState>> {
  // Bumped by unsubscribe: answers and events that belong to an older subscription are dropped.
  let generation = 0;
  let subscribed = false;
  let buffer = new Map<string, UploadProgress>();
  let flushTimer: ReturnType<typeof setTimeout> | null = null;
  const fetching = new Set<string>();

  return create<UploadTaskState>()((set, get) => {
    const flush = () => {
      flushTimer = null;
      const tasks = get().tasks;
      const pending = buffer;
      buffer = new Map();
      let next: Map<string, UploadTaskView> | null = null;
      for (const [id, payload] of pending) {
        const task = tasks.get(id);
        if (!task) {
          // Still being fetched: keep it for the flush after the task arrives.
          if (fetching.has(id)) buffer.set(id, payload);
          continue;
        }
        // A paused task repeats the same payload every tick: nothing to publish for it.
        if (task.status === payload.status && sameJson(task.progress, payload)) continue;
        const merged = newer(task, { ...task, status: payload.status, progress: payload });
        if (merged === task) continue;
        next ??= new Map(tasks);
        next.set(id, merged);
      }
      if (next) set({ tasks: next });
    };

    const scheduleFlush = () => {
      if (flushTimer === null) flushTimer = setTimeout(flush, FLUSH_MS);
    };

    const fetchTask = (id: string) => {
      const gen = generation;
      fetching.add(id);
      deps.getTask(id).then(
        (task) => {
          if (gen !== generation) return;
          fetching.delete(id);
          const { tasks, taskIds } = get();
          if (!tasks.has(id)) {
            const next = new Map(tasks).set(id, task);
            set({ tasks: next, taskIds: orderTaskIds(next, taskIds) });
          }
          if (buffer.has(id)) scheduleFlush();
        },
        () => {
          if (gen !== generation) return;
          fetching.delete(id);
          // The task stays unknown: its events are dropped until a refresh or a later event.
          if (!get().tasks.has(id)) buffer.delete(id);
        },
      );
    };

    const onEvent = (gen: number) => (payload: UploadProgress) => {
      if (gen !== generation || !payload || typeof payload.taskId !== 'string') return;
      buffer.set(payload.taskId, payload);
      if (!get().tasks.has(payload.taskId)) {
        if (!fetching.has(payload.taskId)) fetchTask(payload.taskId);
        return;
      }
      scheduleFlush();
    };

    const refresh = async () => {
      const gen = generation;
      const list = await deps.listTasks();
      if (gen !== generation) return;
      const { tasks: current, taskIds } = get();
      const next = new Map<string, UploadTaskView>();
      // A task the list repeats unchanged keeps its object, so its card does not render again.
      for (const task of list) {
        const known = current.get(task.id);
        const kept = newer(known, task);
        next.set(task.id, known !== undefined && kept !== known && sameJson(known, kept) ? known : kept);
      }
      set({ tasks: next, taskIds: orderTaskIds(next, taskIds) });
      if (buffer.size > 0) scheduleFlush();
    };

    return {
      tasks: new Map(),
      taskIds: [],
      unlisten: null,

      async subscribe() {
        if (subscribed) return;
        subscribed = true; // set before any await, so a second call does nothing
        const gen = generation;
        const unlisten = await deps.listen(onEvent(gen));
        if (gen !== generation) {
          unlisten();
          return;
        }
        set({ unlisten });
        try {
          await refresh();
        } catch {
          // the map starts empty and fills as events name tasks
        }
      },

      unsubscribe() {
        generation += 1;
        subscribed = false;
        get().unlisten?.();
        if (flushTimer !== null) clearTimeout(flushTimer);
        flushTimer = null;
        buffer = new Map();
        fetching.clear();
        set({ unlisten: null });
      },

      refresh,

      async pause(taskId) {
        await deps.pause(taskId);
        await refresh();
      },
      async resume(taskId) {
        await deps.resume(taskId);
        await refresh();
      },
      async cancel(taskId) {
        await deps.cancel(taskId);
        await refresh();
      },
      async clearFinished() {
        const count = await deps.clearFinished();
        await refresh();
        return count;
      },
    };
  });
}

export const useUploadTaskStore = createUploadTaskStore();

export const selectTaskIds = (s: Pick<UploadTaskState, 'taskIds'>) => s.taskIds;

export function selectActiveCount(s: Pick<UploadTaskState, 'tasks'>): number {
  let n = 0;
  for (const t of s.tasks.values()) if (t.status === 'running' || t.status === 'pending') n += 1;
  return n;
}

/**
 * Queues an upload and reads the task list again: a queued task sends no progress until it gets
 * a slot, so without the read it would not show until then. The task is queued even when the
 * read fails.
 */
export async function startUploadTask(
  request: UploadRequest,
  start: (r: UploadRequest) => Promise<string> = api.startUpload,
  store: Pick<UploadTaskState, 'refresh'> = useUploadTaskStore.getState(),
): Promise<string> {
  const id = await start(request);
  await store.refresh().catch(() => {});
  return id;
}
