import type { UploadTaskView } from '../../api/types';

/** Tag colours of the task and file statuses (antd preset names). */
export const STATUS_COLOURS: Record<string, string> = {
  pending: 'default',
  running: 'processing',
  uploading: 'processing',
  paused: 'warning',
  completed: 'success',
  partiallyFailed: 'warning',
  failed: 'error',
  cancelled: 'default',
  skipped: 'default',
};

export const statusColour = (status: string) => STATUS_COLOURS[status] ?? 'default';

export const isActive = (status: string) => status === 'running' || status === 'pending';
export const canCancel = (status: string) => isActive(status) || status === 'paused';

/** "tos://bucket/prefix", or "tos://bucket" without a prefix. */
export const storageAddress = (bucket: string, prefix: string | null | undefined) =>
  prefix ? `tos://${bucket}/${prefix}` : `tos://${bucket}`;

/** Skipped files count as done. */
export const doneFiles = (task: Pick<UploadTaskView, 'progress'>) =>
  (task.progress?.completedFiles ?? 0) + (task.progress?.skippedFiles ?? 0);

/**
 * The task the drawer shows: the live one with that id while it is listed, else the copy taken
 * when the drawer opened (or when it was last seen).
 */
export function drawerTask(
  tasks: ReadonlyMap<string, UploadTaskView>,
  openId: string | null,
  kept: UploadTaskView | null,
): UploadTaskView | null {
  if (openId === null) return null;
  return tasks.get(openId) ?? (kept?.id === openId ? kept : null);
}
