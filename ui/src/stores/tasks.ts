import { create } from 'zustand';

import * as api from '../api/commands';
import type { BusinessTask, CreatePersonalTaskRequest, SceneOption, TaskPage } from '../api/domain';
import {
  type DateRange,
  personalPage,
  PERSONAL_FETCH_SIZE,
  PERSONAL_PAGE_SIZE,
  type PersonalTab,
} from '../screens/tasks/rules';
import { onAccountChange } from './session';

export interface CreateOutcome {
  task: BusinessTask;
  /** The list reload after a creation that itself succeeded; the task exists either way. */
  reloadError?: unknown;
}

export interface TaskState {
  schedules: BusinessTask[];
  loadingSchedules: boolean;
  historyRange: DateRange | null;
  personal: TaskPage;
  loadingPersonal: boolean;
  personalKeyword: string;
  personalTab: PersonalTab;
  personalCreatedRange: DateRange | null;
  sceneOptions: SceneOption[];
  selectedTask: BusinessTask | null;

  loadTodaySchedules(): Promise<void>;
  loadHistorySchedules(from: string, to: string): Promise<void>;
  acceptSchedule(subTaskId: string, workstation?: string | null): Promise<void>;
  loadPersonal(page: number, keyword?: string, range?: DateRange | null): Promise<void>;
  setPersonalTab(tab: PersonalTab): Promise<void>;
  createPersonalTask(request: CreatePersonalTaskRequest): Promise<CreateOutcome>;
  closeTask(taskId: string): Promise<void>;
  loadSceneOptions(): Promise<void>;
  selectTask(task: BusinessTask | null): void;
  /** Forgets everything of the account: lists, filters and the selected task. */
  reset(): void;
}

export type TaskDeps = Pick<
  typeof api,
  | 'listTodaySchedules'
  | 'listHistorySchedules'
  | 'acceptSchedule'
  | 'listMyPersonalTasks'
  | 'createPersonalTask'
  | 'closeTask'
  | 'listSceneOptions'
>;

const initial = () => ({
  schedules: [] as BusinessTask[],
  loadingSchedules: false,
  historyRange: null as DateRange | null,
  personal: { items: [], total: 0, current: 1, size: PERSONAL_PAGE_SIZE } as TaskPage,
  loadingPersonal: false,
  personalKeyword: '',
  personalTab: 'active' as PersonalTab,
  personalCreatedRange: null as DateRange | null,
  sceneOptions: [] as SceneOption[],
  selectedTask: null as BusinessTask | null,
});

export function createTaskStore(deps: TaskDeps = api) {
  // Bumped by reset: answers asked for under the previous account are dropped.
  let account = 0;
  return create<TaskState>()((set, get) => {
    const current = <T>(work: Promise<T>, apply: (value: T) => void) => {
      const asked = account;
      return work.then((value) => {
        if (asked === account) apply(value);
      });
    };

    const loadSchedules = async (work: Promise<BusinessTask[]>, range: DateRange | null) => {
      set({ loadingSchedules: true });
      try {
        await current(work, (schedules) => set({ schedules, historyRange: range }));
      } finally {
        set({ loadingSchedules: false });
      }
    };

    return {
      ...initial(),

      loadTodaySchedules: () => loadSchedules(deps.listTodaySchedules(), null),
      loadHistorySchedules: (from, to) => loadSchedules(deps.listHistorySchedules(from, to), [from, to]),

      async acceptSchedule(subTaskId, workstation) {
        await deps.acceptSchedule(subTaskId, workstation);
        const range = get().historyRange;
        if (range) await get().loadHistorySchedules(range[0], range[1]);
        else await get().loadTodaySchedules();
      },

      async loadPersonal(page, keyword, range) {
        const kw = keyword ?? get().personalKeyword;
        const created = range === undefined ? get().personalCreatedRange : range;
        set({ personalKeyword: kw, personalCreatedRange: created, loadingPersonal: true });
        try {
          await current(deps.listMyPersonalTasks(1, PERSONAL_FETCH_SIZE, kw), (result) =>
            set({ personal: personalPage(result.items ?? [], get().personalTab, created, page) }),
          );
        } finally {
          set({ loadingPersonal: false });
        }
      },

      async setPersonalTab(tab) {
        if (tab === get().personalTab) return;
        set({ personalTab: tab });
        await get().loadPersonal(1);
      },

      async createPersonalTask(request) {
        const task = await deps.createPersonalTask(request);
        try {
          await get().loadPersonal(1);
          return { task };
        } catch (reloadError) {
          return { task, reloadError };
        }
      },

      async closeTask(taskId) {
        await deps.closeTask(taskId);
        if (get().selectedTask?.taskId === taskId) set({ selectedTask: null });
        await get().loadPersonal(get().personal.current);
      },

      async loadSceneOptions() {
        await current(deps.listSceneOptions(), (sceneOptions) => set({ sceneOptions }));
      },

      selectTask(task) {
        set({ selectedTask: task });
      },

      reset() {
        account += 1;
        set(initial());
      },
    };
  });
}

export const useTaskStore = createTaskStore();

// A task belongs to the organisation it was listed under: never carry it into another.
onAccountChange(() => useTaskStore.getState().reset());
