// What the tasks screen decides about a task before the operator can pick it. The path rules
// mirror the native ones so a task that cannot yield a storage path is refused here first.
import type { BusinessTask } from '../../api/domain';

export const PERSONAL_FETCH_SIZE = 200;
export const PERSONAL_PAGE_SIZE = 20;
export const NAME_MAX = 100;
export const DEVICE_MODEL = { name: 'Tavik Kestrix', code: 'KXM4B00' } as const;

const CLOSED = new Set(['CLOSE', 'CLOSED', 'FINISH', 'FINISHED', 'COMPLETE', 'COMPLETED']);

export const isClosedStatus = (status: string | null | undefined) =>
  status != null && CLOSED.has(status.trim().toUpperCase());

export const isBlank = (s: string | null | undefined) => s == null || s.trim() === '';

/** An English name usable in a path holds at least one ASCII letter, digit, "_" or "-". */
export const isValidEnName = (s: string | null | undefined) => s != null && /[A-Za-z0-9_-]/.test(s);

export type PathProblem =
  | 'MISSING_TASK_CREATED_AT'
  | 'MISSING_SCENE_TYPE'
  | 'MISSING_EN_NAME'
  | 'MISSING_SCHEDULE_DATE'
  | 'MISSING_OUT_TASK_ID';

export function taskPathProblem(task: BusinessTask): PathProblem | null {
  if (task.source === 'personal') {
    if (!task.createdAt) return 'MISSING_TASK_CREATED_AT';
    if (isBlank(task.sceneType)) return 'MISSING_SCENE_TYPE';
  } else {
    if (!task.scheduleDate) return 'MISSING_SCHEDULE_DATE';
    if (isBlank(task.outTaskId)) return 'MISSING_OUT_TASK_ID';
  }
  if (!isValidEnName(task.enName)) return 'MISSING_EN_NAME';
  return null;
}

export const lacksScene = (task: BusinessTask) => task.source === 'enterprise' && isBlank(task.sceneType);

export function sceneLabel(task: Pick<BusinessTask, 'sceneName' | 'sceneType'>): string | null {
  if (isBlank(task.sceneName)) return null;
  return isBlank(task.sceneType) ? task.sceneName! : `${task.sceneName} (${task.sceneType})`;
}

export function progressText(task: Pick<BusinessTask, 'dataCount' | 'currentDataCount'>): string {
  const current = task.currentDataCount ?? 0;
  return task.dataCount ? `${current} / ${task.dataCount}` : String(current);
}

export type PersonalTab = 'active' | 'closed';
export type DateRange = [string, string];

/** The tasks of one sub-tab and created range, and the page of them shown. */
export function personalPage(all: BusinessTask[], tab: PersonalTab, range: DateRange | null, page: number) {
  const kept = all.filter((task) => {
    if (isClosedStatus(task.status) !== (tab === 'closed')) return false;
    if (!range) return true;
    if (!task.createdAt) return false;
    // The date as sent (UTC), compared as text.
    const day = task.createdAt.slice(0, 10);
    return day >= range[0] && day <= range[1];
  });
  const start = (page - 1) * PERSONAL_PAGE_SIZE;
  return { items: kept.slice(start, start + PERSONAL_PAGE_SIZE), total: kept.length, current: page, size: PERSONAL_PAGE_SIZE };
}

/** The label of a scene option in the creation form. */
export const sceneOptionLabel = (o: { label: string; value: string; name: string }) => {
  const base = o.name || o.label;
  return o.value ? `${base} (${o.value})` : base;
};

/** A project's label: its name, then its demander in full-width parentheses. */
export const projectLabel = (p: { name: string; demander?: string | null }) =>
  p.demander ? `${p.name}\uFF08${p.demander}\uFF09` : p.name;

/** The key of a task in a list: schedules by sub-task id, tasks by id. */
export const taskKey = (task: BusinessTask) => task.subTaskId || task.taskId;

/**
 * The backend's refusal of a task number already in use: HTTP 409 (the error's status, or its
 * envelope code), whatever the body. The status is read from the error's own form: "[409] …" for
 * an envelope, "HTTP 409 …" for a reply without one.
 */
export function isDuplicateNumber(err: unknown): boolean {
  if (typeof err !== 'object' || err === null) return false;
  const { code, message } = err as { code?: unknown; message?: unknown };
  if (typeof message !== 'string') return false;
  if (code === 'UNKNOWN') return message.startsWith('[409] ');
  if (code === 'NETWORK') return /^network request failed: HTTP 409 /.test(message);
  return false;
}

/** A target count is absent or a whole number from 1 up to what a JSON number carries exactly. */
export const isValidCount = (v: unknown) => v == null || (Number.isSafeInteger(v) && (v as number) >= 1);

/**
 * Whether Enter in a dialog's form submits it: from a text or number field, not while an input
 * method composes, and never from a choice (Enter opens or picks there) or a button.
 */
export function submitsOnEnter(key: string, target: Element, composing: boolean) {
  if (key !== 'Enter' || composing || target.tagName !== 'INPUT') return false;
  return target.getAttribute('role') !== 'combobox';
}
