import { create, type StoreApi, type UseBoundStore } from 'zustand';

import * as api from '../api/commands';
import type { UploadRequest, UploadTaskView } from '../api/types';
import { onUploadProgress, type Unlisten, type UploadProgress } from '../bridge';

export const FLUSH_MS = 250;

const FINISHED = new Set(['completed', 'partiallyFailed', 'failed', 'cancelled']);
export const isFinished = (status: string) => FINISHED.has(status);

export interface UploadTaskState {
  tasks: Map<string, UploadTaskView>;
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
          const tasks = get().tasks;
          if (!tasks.has(id)) set({ tasks: new Map(tasks).set(id, task) });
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
      const current = get().tasks;
      const next = new Map<string, UploadTaskView>();
      for (const task of list) next.set(task.id, newer(current.get(task.id), task));
      set({ tasks: next });
      if (buffer.size > 0) scheduleFlush();
    };

    return {
      tasks: new Map(),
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

// The ordered list keeps its identity while its members are the same objects in the same order.
export function makeTaskListSelector() {
  let lastMap: Map<string, UploadTaskView> | null = null;
  let lastList: UploadTaskView[] = [];
  return (s: Pick<UploadTaskState, 'tasks'>): UploadTaskView[] => {
    if (s.tasks === lastMap) return lastList;
    lastMap = s.tasks;
    const list = [...s.tasks.values()].sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
    if (list.length !== lastList.length || list.some((t, i) => t !== lastList[i])) lastList = list;
    return lastList;
  };
}

export const selectTaskList = makeTaskListSelector();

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
