import type { CleanupReport, SessionRecord, UploadRecord, UploadRequest } from '../../api/types';

export const reportedCount = (sessions: readonly SessionRecord[]) => sessions.filter((s) => s.reported).length;

export const hasUnreported = (r: Pick<UploadRecord, 'sessions'>) => r.sessions.some((s) => !s.reported);
export const canRetryFiles = (r: Pick<UploadRecord, 'failedFiles'>) => r.failedFiles > 0;
export const canVerify = (r: Pick<UploadRecord, 'files'>) => r.files.length > 0;
export const canCleanUp = (r: Pick<UploadRecord, 'sessions'>) => r.sessions.some((s) => s.reported);

/**
 * The upload request that sends a record's failed files again: same bucket and source folder,
 * every object key kept, objects already in the bucket skipped, local files never deleted.
 * None when nothing failed.
 */
export function retryRequest(record: Pick<UploadRecord, 'files' | 'source' | 'bucket'>): UploadRequest | null {
  const files = record.files.filter((f) => f.status === 'failed').map((f) => ({ path: f.path, relativeKey: f.key }));
  if (files.length === 0) return null;
  return {
    files,
    basePath: record.source,
    prefix: '',
    lockPrefix: '',
    bucket: record.bucket,
    skipExisting: true,
    deleteAfterUpload: false,
  };
}

export interface Toast {
  kind: 'info' | 'warning' | 'success' | 'error';
  key: string;
  values?: Record<string, string | number>;
  /** Shown after the text as it is (paths and system reasons are not translated). */
  detail?: string;
}

/** The failures named in a toast: the first three, each path with its reason. */
const kFailureExamples = 3;

/** The toasts that report a clean-up, in the order they are shown. */
export function cleanupToasts(report: CleanupReport, formatBytes: (n: number) => string): Toast[] {
  const toasts: Toast[] = [];
  // Files that were already gone are not deleted by this run.
  const deleted = Math.max(0, report.deletedFiles - (report.goneFiles ?? 0));
  if (deleted === 0) toasts.push({ kind: 'info', key: 'history.cleanupNothing' });
  else if (report.skippedFiles > 0)
    toasts.push({ kind: 'warning', key: 'history.cleanupPartial', values: { files: deleted, skipped: report.skippedFiles } });
  else
    toasts.push({
      kind: 'success',
      key: 'history.cleanupDone',
      values: { files: deleted, size: formatBytes(report.freedBytes) },
    });
  const failed = report.failed ?? [];
  if (failed.length > 0)
    toasts.push({
      kind: 'error',
      key: 'history.cleanupFailed',
      values: { count: failed.length },
      detail: failed
        .slice(0, kFailureExamples)
        .map((f) => `${f.path} (${f.error})`)
        .join('; '),
    });
  return toasts;
}

/** The toast after a report retry: success when every session is now reported. */
export function retryReportToast(sessions: readonly SessionRecord[]): Toast {
  const ok = reportedCount(sessions);
  if (ok === sessions.length) return { kind: 'success', key: 'history.retryReportOk', values: { count: ok } };
  return { kind: 'warning', key: 'history.retryReportPartial', values: { ok, total: sessions.length } };
}

/** True when the verification found anything wrong. */
export const verifyHasProblems = (r: { missingFiles: number; mismatchedFiles: number; checkFailedFiles: number }) =>
  r.missingFiles > 0 || r.mismatchedFiles > 0 || r.checkFailedFiles > 0;
