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

/** How many of a key's last characters stay in view when the key is cut in its middle. */
export const KEY_TAIL = 18;

/**
 * Where a long object key is cut when it does not fit: the keys of one session share their start,
 * so their ends (what tells them apart) always show and the start gives way.
 */
export function splitKey(key: string): [head: string, tail: string] {
  let cut = Math.max(0, key.length - KEY_TAIL);
  // Never between the two halves of a surrogate pair: the character goes whole to the tail.
  if (cut > 0 && isLowSurrogate(key.charCodeAt(cut)) && isHighSurrogate(key.charCodeAt(cut - 1))) cut -= 1;
  return [key.slice(0, cut), key.slice(cut)];
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

/**
 * Where a long path or storage address is cut when it does not fit: before its last name (the
 * recording's folder, which tells the rows apart), with the separator in front of that name, so
 * the leading folders give way and "…/KSX_…_20240601_…" stays. A trailing separator stays with
 * the last name; a text without a separator keeps all of it at its end.
 */
export function splitPath(path: string): [head: string, tail: string] {
  let end = path.length;
  while (end > 0 && isSeparator(path[end - 1])) end -= 1;
  let cut = end;
  while (cut > 0 && !isSeparator(path[cut - 1])) cut -= 1;
  // The separator in front of the last name goes with it; a root separator alone stays whole.
  if (cut > 1) cut -= 1;
  else cut = 0;
  return [path.slice(0, cut), path.slice(cut)];
}

const isSeparator = (c: string) => c === '/' || c === '\\';
