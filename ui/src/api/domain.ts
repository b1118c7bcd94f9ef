// Records of drives, tasks and recordings as the native commands return them.
import type { SessionCheck } from './types';

export interface StorageDevice {
  id: string;
  volumeId: string;
  name: string;
  mountPoint: string;
  totalBytes: number;
  availableBytes: number;
  fileSystem: string;
  isRemovable: boolean;
}

export interface ScanOptions {
  kinds: string[];
  extensions: string[];
  includeHidden: boolean;
}

export interface DirectoryScan {
  root: string;
  [key: string]: unknown;
}

export type TaskSource = 'personal' | 'enterprise';

export interface BusinessTask {
  source: TaskSource;
  taskId: string;
  outTaskId?: string | null;
  subTaskId?: string | null;
  name: string;
  enName?: string | null;
  remark?: string | null;
  status?: string | null;
  createdAt?: string | null;
  scheduleDate?: string | null;
  workstation?: string | null;
  sceneType?: string | null;
  sceneName?: string | null;
  assigneeEmail?: string | null;
  dataCount?: number | null;
  currentDataCount?: number | null;
  collectionDevices?: string[] | null;
}

export interface TaskPage {
  items: BusinessTask[];
  total: number;
  current: number;
  size: number;
}

export interface SceneOption {
  label: string;
  value: string;
  name: string;
}

export interface CreateProject {
  id: string;
  name: string;
  demander?: string | null;
  models?: { code: string; name: string }[];
}

export interface CreateOptions {
  accountType: string;
  projects: CreateProject[];
}

export interface CreatePersonalTaskRequest {
  name: string;
  enName: string;
  sceneType: string;
  projectId: string;
  collectionDevices: string[];
  dataCount: number | null;
  outTaskId: string;
}

export type RegistrationState = 'bound' | 'registering' | 'pendingConfirmation' | 'failed' | 'registered';
export type EntryUploadState =
  | 'notUploaded'
  | 'qualityRejected'
  | 'uploading'
  | 'partiallyUploaded'
  | 'uploaded'
  | 'sourceOffline';

export interface LedgerEntry {
  id: string;
  recordingName: string;
  localPath: string;
  volumeId?: string;
  taskSource: TaskSource;
  taskId: string;
  outTaskId?: string;
  subTaskId?: string;
  taskName: string;
  workstation?: string;
  sessionPath: string;
  serverSessionPath?: string;
  registration: RegistrationState;
  registrationError?: string;
  upload: EntryUploadState;
  uploadRecordId?: string;
  qcCheck?: SessionCheck;
  [key: string]: unknown;
}

export type ValueSource = 'meta' | 'directoryName' | 'qualityCheck';

export interface SourcedValue<T> {
  value: T;
  source: ValueSource;
  conflict?: unknown;
}

export interface ScannedRecording {
  localPath: string;
  name: string;
  deviceSn?: SourcedValue<string>;
  collectAt?: SourcedValue<string>;
  durationSeconds?: SourcedValue<number>;
  parts: unknown[];
  totalBytes: number;
  diagnostics: string[];
  entry?: LedgerEntry | null;
  conflict?: LedgerEntry | null;
  hasExistingTaskPath: boolean;
  [key: string]: unknown;
}

export interface EntryResult {
  recordingName: string;
  entryId?: string;
  ok: boolean;
  error?: string;
}

export type SubmitStage = 'qualityCheck' | 'registering' | 'reporting' | 'uploading' | 'done';

export interface SubmitResult {
  entryId: string;
  recordingName: string;
  stage: SubmitStage;
  ok: boolean;
  error?: string;
  baseline0?: string;
  nothingToUpload: boolean;
  uploadTaskId?: string;
}
