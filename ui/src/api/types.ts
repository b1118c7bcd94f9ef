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
