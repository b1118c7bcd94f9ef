import { describe, expect, it, vi } from 'vitest';

import type { BusinessTask } from '../api/domain';
import { createTaskStore, type TaskDeps } from './tasks';

const task = (i: number, over: Partial<BusinessTask> = {}): BusinessTask => ({
  source: 'personal',
  taskId: `t${i}`,
  name: `task ${i}`,
  enName: 'Task',
  createdAt: '2026-01-01T00:00:00Z',
  sceneType: 'lab',
  ...over,
});

function deps(over: Partial<TaskDeps> = {}): TaskDeps {
  return {
    listTodaySchedules: vi.fn(async () => []),
    listHistorySchedules: vi.fn(async () => []),
    acceptSchedule: vi.fn(async () => null),
    listMyPersonalTasks: vi.fn(async () => ({ items: [task(1), task(2, { status: 'CLOSED' })], total: 2, current: 1, size: 200 })),
    createPersonalTask: vi.fn(async () => task(9)),
    closeTask: vi.fn(async () => null),
    listSceneOptions: vi.fn(async () => []),
    ...over,
  };
}

describe('task store', () => {
  it('asks for the first 200 with the stored keyword and range, and keeps them for the next load', async () => {
    const d = deps();
    const store = createTaskStore(d);
    await store.getState().loadPersonal(1, 'cup', ['2026-01-01', '2026-01-02']);
    expect(d.listMyPersonalTasks).toHaveBeenLastCalledWith(1, 200, 'cup');
    await store.getState().loadPersonal(2);
    expect(d.listMyPersonalTasks).toHaveBeenLastCalledWith(1, 200, 'cup');
    expect(store.getState().personalCreatedRange).toEqual(['2026-01-01', '2026-01-02']);
    await store.getState().loadPersonal(1, undefined, null);
    expect(store.getState().personalCreatedRange).toBeNull();
    await store.getState().setPersonalTab('closed');
    expect(store.getState().personal.items.map((t) => t.taskId)).toEqual(['t2']);
  });

  it('shows an account of 230 tasks as its first 200, in 10 pages of 20', async () => {
    const all = Array.from({ length: 230 }, (_, i) => task(i));
    const store = createTaskStore(
      deps({ listMyPersonalTasks: vi.fn(async (_c, size) => ({ items: all.slice(0, size), total: 230, current: 1, size })) }),
    );
    await store.getState().loadPersonal(10);
    expect(store.getState().personal).toMatchObject({ total: 200, current: 10, size: 20 });
    expect(store.getState().personal.items.map((t) => t.taskId)).toEqual(all.slice(180, 200).map((t) => t.taskId));
    await store.getState().loadPersonal(11);
    expect(store.getState().personal.items).toEqual([]);
  });

  it('reports a creation as done even when the reload after it fails', async () => {
    const d = deps();
    const store = createTaskStore(d);
    vi.mocked(d.listMyPersonalTasks).mockRejectedValueOnce({ code: 'NETWORK', message: 'down' });
    const outcome = await store.getState().createPersonalTask({} as never);
    expect(outcome.task.taskId).toBe('t9');
    expect(outcome.reloadError).toEqual({ code: 'NETWORK', message: 'down' });
    expect(store.getState().loadingPersonal).toBe(false);
    // A refused creation is still a failure.
    vi.mocked(d.createPersonalTask).mockRejectedValueOnce({ code: 'UNKNOWN', message: 'HTTP 409' });
    await expect(store.getState().createPersonalTask({} as never)).rejects.toEqual({ code: 'UNKNOWN', message: 'HTTP 409' });
  });

  it('unselects a closed task, and the selection under another account', async () => {
    const store = createTaskStore(deps());
    store.getState().selectTask(task(1));
    await store.getState().closeTask('t2');
    expect(store.getState().selectedTask?.taskId).toBe('t1');
    await store.getState().closeTask('t1');
    expect(store.getState().selectedTask).toBeNull();
    store.getState().selectTask(task(1));
    store.getState().reset();
    expect(store.getState().selectedTask).toBeNull();
  });

  it('drops a list answered after the account changed', async () => {
    let answer!: (v: BusinessTask[]) => void;
    const d = deps({ listTodaySchedules: vi.fn(() => new Promise<BusinessTask[]>((r) => (answer = r))) });
    const store = createTaskStore(d);
    const loading = store.getState().loadTodaySchedules();
    store.getState().reset();
    answer([task(1, { source: 'enterprise' })]);
    await loading;
    expect(store.getState().schedules).toEqual([]);
  });

  it('reloads the view a schedule was accepted in', async () => {
    const d = deps();
    const store = createTaskStore(d);
    await store.getState().loadHistorySchedules('2026-01-01', '2026-01-05');
    await store.getState().acceptSchedule('sub1', null);
    expect(d.acceptSchedule).toHaveBeenCalledWith('sub1', null);
    expect(d.listHistorySchedules).toHaveBeenCalledTimes(2);
    await store.getState().loadTodaySchedules();
    await store.getState().acceptSchedule('sub1', 'W1');
    expect(d.listTodaySchedules).toHaveBeenCalledTimes(2);
    expect(store.getState().historyRange).toBeNull();
  });
});
