// Small builders of scanned recordings, ledger entries and upload tasks for the tests.
import type { LedgerEntry, ScannedRecording } from '../../api/domain';
import type { UploadTaskView } from '../../api/types';

export const entry = (over: Partial<LedgerEntry> = {}): LedgerEntry => ({
  id: 'e1',
  recordingName: 'KSX_1_20260101',
  localPath: '/media/sd/KSX_1_20260101',
  taskSource: 'personal',
  taskId: 'task-A',
  taskName: 'A',
  sessionPath: 'p/all_raw_data/A/KSX_1_20260101',
  registration: 'bound',
  upload: 'notUploaded',
  ...over,
});

export const registered = (over: Partial<LedgerEntry> = {}) =>
  entry({ registration: 'registered', serverSessionPath: 'p/all_raw_data/A/KSX_1_20260101', ...over });

export const recording = (localPath: string, over: Partial<ScannedRecording> = {}): ScannedRecording => ({
  localPath,
  name: localPath.split('/').pop()!,
  parts: [],
  totalBytes: 1,
  diagnostics: [],
  hasExistingTaskPath: false,
  ...over,
});

export const liveTask = (id: string, status: string, uploadedBytes = 0, totalBytes = 0): UploadTaskView => ({
  id,
  status,
  bucket: 'b',
  prefix: '',
  createdAt: '2026-01-01T00:00:00Z',
  progress: {
    taskId: id,
    status,
    totalFiles: 1,
    completedFiles: 0,
    failedFiles: 0,
    skippedFiles: 0,
    totalBytes,
    uploadedBytes,
    speed: 0,
    etaSeconds: null,
    reportFailedSessions: 0,
    reportErrors: [],
    files: [],
  },
});
