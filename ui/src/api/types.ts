import type { UploadProgress } from '../bridge';

export interface Tenant {
  id: string;
  name: string;
  code?: string | null;
}

export interface SessionUser {
  username: string;
  nickname?: string | null;
  avatar?: string | null;
  roles?: string[];
  permissions?: string[];
  tenantId?: string | null;
  tenantName?: string | null;
  tenantCode?: string | null;
  tenants?: Tenant[];
}

export interface SessionView {
  user: SessionUser;
  expiresAt: string;
  activeTenantId: string | null;
}

export interface LoginRequest {
  username: string;
  password: string;
  remember: boolean;
}

export type UploadTaskStatus = 'pending' | 'running' | 'paused' | 'completed' | 'partiallyFailed' | 'failed' | 'cancelled';

export interface UploadTaskView {
  id: string;
  status: UploadTaskStatus | string;
  bucket: string;
  prefix: string;
  createdAt: string;
  finishedAt?: string | null;
  progress: UploadProgress;
}

export interface UpdateCheckResult {
  needUpgrade: boolean;
  latestVersion?: string | null;
  releaseId?: string | null;
  downloadUrl?: string | null;
  checksum?: string | null;
  releaseNotes?: string | null;
}

export interface FileIssue {
  file: string;
  reason: string;
}

export interface FrameGap {
  eye: 'left' | 'right' | string;
  frame: number;
  gapMs: number;
}

export interface ImuMisalignment {
  eye: 'left' | 'right' | string;
  frame: number;
  frameTsUs: number;
  imuTsUs: number;
  deltaMs: number;
}

export interface PartCheck {
  part: string;
  path: string;
  passed: boolean;
  failures: string[];
  warnings: string[];
  detail?: string | null;
  warningDetail?: string | null;
  durationSec?: number | null;
  leftFrameCount?: number | null;
  rightFrameCount?: number | null;
  leftGapCount?: number | null;
  rightGapCount?: number | null;
  maxGapMs?: number | null;
  startSkewMs?: number | null;
  endSkewMs?: number | null;
  imuAlignLeftMaxMs?: number | null;
  imuAlignRightMaxMs?: number | null;
  frameGaps?: FrameGap[] | null;
  imuMisalignments?: ImuMisalignment[] | null;
  imuMisalignLeftCount?: number | null;
  imuMisalignRightCount?: number | null;
  missingFiles?: string[] | null;
}

export interface SessionCheck {
  name: string;
  path: string;
  error?: string | null;
  missingFiles?: string[] | null;
  invalidFiles?: FileIssue[] | null;
  unsafeFiles?: FileIssue[] | null;
  hasUploadable?: boolean;
  parts: PartCheck[];
  checkedAt: number;
}

export interface QcRecord extends SessionCheck {
  id: string;
  source?: string;
}

// ---- upload settings, requests and history ----------------------------------------------------

/** Upload settings as the native side keeps them (snake_case on the wire). */
export interface UploadConfig {
  multipart_threshold: number;
  chunk_size: number;
  part_concurrency: number;
  file_concurrency: number;
  max_retries: number;
  max_concurrent_tasks: number;
}

export interface UploadFileInput {
  path: string;
  relativeKey?: string;
}

export interface UploadRequest {
  files: UploadFileInput[];
  basePath?: string;
  prefix: string;
  lockPrefix?: string;
  bucket?: string;
  skipExisting: boolean;
  deleteAfterUpload: boolean;
}

export interface FileRecord {
  path: string;
  key: string;
  size: number;
  status: string;
  error?: string | null;
}

export interface SessionRecord {
  sessionPath: string;
  bytes: number;
  reported: boolean;
  reportError?: string | null;
}

export interface UploadRecord {
  id: string;
  source: string;
  bucket: string;
  prefix: string;
  status: string;
  totalFiles: number;
  completedFiles: number;
  failedFiles: number;
  skippedFiles: number;
  totalBytes: number;
  uploadedBytes: number;
  startedAt: number;
  finishedAt: number;
  error?: string | null;
  configName?: string | null;
  averageSpeed: number;
  files: FileRecord[];
  sessions: SessionRecord[];
}

export interface VerifyReport {
  recordId: string;
  recordedBucket: string;
  checkedBucket: string;
  endpoint: string;
  totalFiles: number;
  foundFiles: number;
  missingFiles: number;
  mismatchedFiles: number;
  checkFailedFiles: number;
  examples: { key: string }[];
}

export interface CleanupReport {
  deletedFiles: number;
  freedBytes: number;
  skippedFiles: number;
  failed: { path: string; error: string }[];
  /** Of deletedFiles, those already gone before the run (nothing freed). */
  goneFiles?: number;
}
