// The ingestion screen's decisions over scanned recordings and their ledger entries: which rows
// are listed, what can be selected, submitted, continued or unbound, and the upload overview.
import dayjs from 'dayjs';

import type { BusinessTask, EntryResult, LedgerEntry, ScannedRecording, SubmitResult } from '../../api/domain';
import type { UploadTaskView } from '../../api/types';

export interface RootScan {
  root: string;
  label: string;
  volumeId?: string;
  recordings: ScannedRecording[];
  scanning: boolean;
}

export type LiveTasks = Map<string, UploadTaskView>;

/** A local path in one form: only "/" separates (a backslash is part of a Linux file name). */
export function normalizeLocalPath(path: string): string {
  const joined = path.split('/').filter(Boolean).join('/');
  return path.startsWith('/') ? `/${joined}` : joined;
}

export const samePath = (a: string, b: string) => normalizeLocalPath(a) === normalizeLocalPath(b);

/** Object-storage session paths compare as the native side does: segments split at "/" or "\". */
export function sameSessionPath(a: string, b: string): boolean {
  const split = (p: string) => p.split(/[/\\]/).filter(Boolean);
  const x = split(a);
  const y = split(b);
  return x.length === y.length && x.every((s, i) => s === y[i]);
}

/** Every root's recordings in root order, later duplicates of one local path dropped. */
export function uniqueRecordings(scans: Map<string, RootScan>): ScannedRecording[] {
  const seen = new Set<string>();
  const out: ScannedRecording[] = [];
  for (const scan of scans.values()) {
    for (const rec of scan.recordings) {
      const key = normalizeLocalPath(rec.localPath);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(rec);
    }
  }
  return out;
}

export const liveTaskOf = (entry: LedgerEntry, tasks: LiveTasks) =>
  entry.uploadRecordId ? tasks.get(entry.uploadRecordId) : undefined;

const LIVE = new Set(['pending', 'running', 'paused']);
const isLive = (task: UploadTaskView | undefined) => task !== undefined && LIVE.has(task.status);

export const isOpenBinding = (e: LedgerEntry) => e.registration === 'bound' || e.registration === 'failed';

export const isConfirmedRegistration = (e: LedgerEntry) =>
  e.registration === 'registered' && !!e.serverSessionPath && sameSessionPath(e.sessionPath, e.serverSessionPath);

export const canContinue = (e: LedgerEntry) =>
  isConfirmedRegistration(e) && (e.upload === 'notUploaded' || e.upload === 'sourceOffline' || e.upload === 'partiallyUploaded');

export const isQualityRejected = (e: LedgerEntry) => e.upload === 'qualityRejected' || e.qcCheck?.hasUploadable === false;

export type Blocker = 'CONTENT_CONFLICT' | 'ALREADY_HAS_TASK_PATH' | 'ALREADY_SENT';

export function blockerOf(rec: ScannedRecording): Blocker | null {
  if (rec.conflict) return 'CONTENT_CONFLICT';
  if (rec.hasExistingTaskPath) return 'ALREADY_HAS_TASK_PATH';
  if (rec.entry && !isOpenBinding(rec.entry)) return 'ALREADY_SENT';
  return null;
}

export const isSelectable = (rec: ScannedRecording) =>
  rec.entry ? isOpenBinding(rec.entry) || canContinue(rec.entry) : blockerOf(rec) === null;

/** The row's check box: disabled only for a row without an entry that something blocks. */
export const isCheckable = (rec: ScannedRecording) => !!rec.entry || blockerOf(rec) === null;

export function isEligibleFor(rec: ScannedRecording, task: BusinessTask): boolean {
  const e = rec.entry;
  if (!e) return blockerOf(rec) === null;
  if (e.taskId === task.taskId) return isOpenBinding(e) || canContinue(e);
  return isOpenBinding(e);
}

export type UnbindAction = 'skip' | 'remove' | 'unlock';

export function unbindActionOf(e: LedgerEntry, tasks: LiveTasks): UnbindAction {
  const live = liveTaskOf(e, tasks);
  if (live ? isLive(live) : e.upload === 'uploading') return 'skip';
  if (isOpenBinding(e)) return 'remove';
  if (e.registration === 'registered') return 'unlock';
  return 'skip';
}

/**
 * Unlock is offered only where it may run: registered, no registration or upload live, and no
 * batch running (the batch's entries may be the ones it would change).
 */
export const canUnlock = (e: LedgerEntry, tasks: LiveTasks, batchRunning: boolean) =>
  !batchRunning && unbindActionOf(e, tasks) === 'unlock';

/**
 * The rows in order, a later row dropped when an earlier one holds the same ledger entry: a card
 * copied to a local folder lists one recording twice, but it is one entry to send or unbind.
 */
export function distinctEntries(rows: ScannedRecording[]): ScannedRecording[] {
  const seen = new Set<string>();
  return rows.filter((r) => {
    if (!r.entry) return true;
    if (seen.has(r.entry.id)) return false;
    seen.add(r.entry.id);
    return true;
  });
}

/** The recordings whose capture date (local calendar day) lies in the range; all without a range. */
export function filterByCaptureDate(list: ScannedRecording[], range: [string, string] | null): ScannedRecording[] {
  if (!range) return list;
  return list.filter((rec) => {
    const value = rec.collectAt?.value;
    if (!value) return false;
    const at = dayjs(value);
    if (!at.isValid()) return false;
    const day = at.format('YYYY-MM-DD');
    return day >= range[0] && day <= range[1];
  });
}

/** Drops from the selection the paths of a root's previous scan that its new scan no longer has. */
export function pruneSelection(
  selected: Set<string>,
  previous: ScannedRecording[],
  next: ScannedRecording[],
): Set<string> {
  const before = new Set(previous.map((r) => normalizeLocalPath(r.localPath)));
  const after = new Set(next.map((r) => normalizeLocalPath(r.localPath)));
  const kept = [...selected].filter((p) => {
    const key = normalizeLocalPath(p);
    return !before.has(key) || after.has(key);
  });
  return kept.length === selected.size ? selected : new Set(kept);
}

export interface SubmitPlan {
  /** Entries already bound to the task, in list order. */
  submitIds: string[];
  /** Paths to bind to the task first. */
  bindPaths: string[];
  /** The volume of the one root that holds the paths to bind, when exactly one does. */
  volumeId?: string;
  /** Recording names whose live stages belong to this batch. */
  names: string[];
}

export function planSubmit(
  recordings: ScannedRecording[],
  paths: string[],
  task: BusinessTask,
  scans: Map<string, RootScan>,
): SubmitPlan {
  const wanted = new Set(paths.map(normalizeLocalPath));
  const plan: SubmitPlan = { submitIds: [], bindPaths: [], volumeId: undefined, names: [] };
  for (const rec of distinctEntries(recordings)) {
    if (!wanted.has(normalizeLocalPath(rec.localPath))) continue;
    const e = rec.entry;
    if (e && e.taskId === task.taskId) plan.submitIds.push(e.id);
    else if (!e || isOpenBinding(e)) plan.bindPaths.push(rec.localPath);
    else continue;
    plan.names.push(rec.name);
  }
  if (plan.bindPaths.length > 0) {
    const binding = new Set(plan.bindPaths.map(normalizeLocalPath));
    const holders = [...scans.values()].filter((s) =>
      s.recordings.some((r) => binding.has(normalizeLocalPath(r.localPath))),
    );
    if (holders.length === 1 && holders[0].volumeId) plan.volumeId = holders[0].volumeId;
  }
  return plan;
}

export const BIND_FAILED = '绑定失败';

/** A results row for a recording that could not be bound. */
export const bindFailureRow = (item: EntryResult): SubmitResult => ({
  entryId: item.entryId ?? item.recordingName,
  recordingName: item.recordingName,
  stage: 'qualityCheck',
  ok: false,
  error: item.error || BIND_FAILED,
  nothingToUpload: false,
});

export type SubmitReport =
  | { kind: 'none' }
  | { kind: 'all'; count: number }
  | { kind: 'partial'; done: number; total: number };

export function submitReport(items: SubmitResult[]): SubmitReport {
  if (items.length === 0) return { kind: 'none' };
  const done = items.filter((i) => i.stage === 'done').length;
  return done === items.length ? { kind: 'all', count: done } : { kind: 'partial', done, total: items.length };
}

export interface UploadOverview {
  registered: number;
  qualityRejected: number;
  total: number;
  completed: number;
  active: number;
  waiting: number;
  percent: number;
  uploadedBytes: number;
  totalBytes: number;
}

export function uploadOverview(recordings: ScannedRecording[], tasks: LiveTasks): UploadOverview {
  const registered = recordings.flatMap((r) => (r.entry && isConfirmedRegistration(r.entry) ? [r.entry] : []));
  const counted = registered.filter((e) => !isQualityRejected(e));
  let completed = 0;
  let active = 0;
  let sum = 0;
  const remembered = new Map<string, UploadTaskView>();
  for (const e of counted) {
    const live = liveTaskOf(e, tasks);
    if (e.upload === 'uploaded' || live?.status === 'completed') {
      completed += 1;
      sum += 1;
    } else if (live && isLive(live)) {
      active += 1;
      remembered.set(live.id, live);
      const total = live.progress?.totalBytes ?? 0;
      if (total > 0) sum += Math.min(1, (live.progress.uploadedBytes ?? 0) / total);
    } else if (e.upload === 'uploading') {
      active += 1;
    }
  }
  const total = counted.length;
  let uploadedBytes = 0;
  let totalBytes = 0;
  for (const t of remembered.values()) {
    uploadedBytes += t.progress?.uploadedBytes ?? 0;
    totalBytes += t.progress?.totalBytes ?? 0;
  }
  return {
    registered: registered.length,
    qualityRejected: registered.length - total,
    total,
    completed,
    active,
    waiting: total - completed - active,
    percent: total === 0 ? 0 : Math.round((sum / total) * 100),
    uploadedBytes,
    totalBytes,
  };
}

export interface UnbindPlan {
  removes: LedgerEntry[];
  unlocks: LedgerEntry[];
  skips: number;
  unbound: number;
}

export function planUnbind(rows: ScannedRecording[], tasks: LiveTasks): UnbindPlan {
  const plan: UnbindPlan = { removes: [], unlocks: [], skips: 0, unbound: 0 };
  for (const rec of distinctEntries(rows)) {
    if (!rec.entry) {
      plan.unbound += 1;
      continue;
    }
    const action = unbindActionOf(rec.entry, tasks);
    if (action === 'remove') plan.removes.push(rec.entry);
    else if (action === 'unlock') plan.unlocks.push(rec.entry);
    else plan.skips += 1;
  }
  return plan;
}

/** Registered entries of other tasks (any task when none is chosen) that can go on to upload. */
export const continueEntries = (rows: ScannedRecording[], task: BusinessTask | null): LedgerEntry[] =>
  distinctEntries(rows).flatMap((r) =>
    r.entry && canContinue(r.entry) && r.entry.taskId !== task?.taskId ? [r.entry] : [],
  );

/** Diagnostics shown under a recording: those about missing time-zone marks are left out. */
export const shownDiagnostics = (rec: ScannedRecording) => rec.diagnostics.filter((d) => !d.includes('未带时区标记'));

// Below the table's rows: its header row, its sideways bar and the content area's bottom padding.
const BELOW_ROWS = 80;
// Fewer rows than this in view are not worth keeping the whole table inside the window.
const MIN_FITTED_ROWS = 300;

/**
 * The recordings table's rows' height: the window less 380 px, less still when that lets the
 * table, and its sideways bar, end inside the window with a fair number of rows in view. When what
 * stands above the table leaves too little room, the table keeps its height and the page scrolls.
 */
export function rowsHeight(windowHeight: number, tableTop: number) {
  const full = Math.max(200, windowHeight - 380);
  const fitted = windowHeight - tableTop - BELOW_ROWS;
  return fitted >= MIN_FITTED_ROWS ? Math.min(full, fitted) : full;
}
