// One thin function per native command the page calls; each is a single invokeCommand.
import { invokeCommand } from '../bridge';
import type {
  BusinessTask,
  CreateOptions,
  CreatePersonalTaskRequest,
  DirectoryScan,
  EntryResult,
  LedgerEntry,
  ScannedRecording,
  ScanOptions,
  SceneOption,
  StorageDevice,
  SubmitResult,
  TaskPage,
} from './domain';
import type {
  CleanupReport,
  LoginRequest,
  QcRecord,
  SessionRecord,
  SessionView,
  Tenant,
  UpdateCheckResult,
  UploadConfig,
  UploadRecord,
  UploadRequest,
  UploadTaskView,
  VerifyReport,
} from './types';

// Session
export const login = (req: LoginRequest) => invokeCommand<SessionView>('login', { req });
export const restoreSession = () => invokeCommand<SessionView | null>('restore_session');
export const logout = () => invokeCommand<null>('logout');
export const listTenants = () => invokeCommand<Tenant[]>('list_tenants');
export const setActiveTenant = (tenantId: string) => invokeCommand<null>('set_active_tenant', { tenantId });

// Storage devices and scans
export const listStorageDevices = (removableOnly = true) =>
  invokeCommand<StorageDevice[]>('list_storage_devices', { removableOnly });
export const scanDirectory = (path: string, options?: ScanOptions) =>
  invokeCommand<DirectoryScan>('scan_directory', { path, options });

// Recording ingestion
export const scanRecordings = (root: string, volumeId?: string | null) =>
  invokeCommand<ScannedRecording[]>('scan_recordings', { root, volumeId: volumeId ?? undefined });
export const previewBinding = (recordingName: string, task: unknown) => invokeCommand('preview_binding', { recordingName, task });
export const bindRecordings = (request: { recordingPaths: string[]; task: BusinessTask; volumeId?: string }) =>
  invokeCommand<EntryResult[]>('bind_recordings', { request });
export const unbindRecording = (entryId: string) => invokeCommand('unbind_recording', { entryId });
export const unlockRecording = (entryId: string) => invokeCommand('unlock_recording', { entryId });
export const listIngestionEntries = () => invokeCommand<LedgerEntry[]>('list_ingestion_entries');
export const submitRecordings = (entryIds: string[]) => invokeCommand<SubmitResult[]>('submit_recordings', { entryIds });

// Quality check
export const listQualityChecks = () => invokeCommand<QcRecord[]>('list_quality_checks');
export const clearQualityChecks = () => invokeCommand<null>('clear_quality_checks');
export const exportQualityReport = (path: string, sessionPaths?: string[]) =>
  invokeCommand<string>('export_quality_report', { path, sessionPaths });
export const importQualityReport = (path: string) => invokeCommand<number>('import_quality_report', { path });

// Upload
export const startUpload = (request: UploadRequest) => invokeCommand<string>('start_upload', { request });
export const cancelUpload = (taskId: string) => invokeCommand('cancel_upload', { taskId });
export const pauseUpload = (taskId: string) => invokeCommand('pause_upload', { taskId });
export const resumeUpload = (taskId: string) => invokeCommand('resume_upload', { taskId });
export const getUploadTask = (taskId: string) => invokeCommand<UploadTaskView>('get_upload_task', { taskId });
export const listUploadTasks = () => invokeCommand<UploadTaskView[]>('list_upload_tasks');
export const clearFinishedTasks = () => invokeCommand<number>('clear_finished_tasks');
export const getUploadConfig = () => invokeCommand<UploadConfig>('get_upload_config');
export const setUploadConfig = (config: UploadConfig) => invokeCommand<null>('set_upload_config', { config });
// Answers null; the page names the path it chose.
export const exportRuntimeLogs = (path: string) => invokeCommand<string | null>('export_runtime_logs', { path });
export const listUploadHistory = () => invokeCommand<UploadRecord[]>('list_upload_history');
export const clearUploadHistory = () => invokeCommand<null>('clear_upload_history');
export const verifyUploadRecord = (recordId: string) => invokeCommand<VerifyReport>('verify_upload_record', { recordId });
export const retryUploadReport = (recordId: string) => invokeCommand<SessionRecord[]>('retry_upload_report', { recordId });
export const cleanupUploadRecord = (recordId: string) => invokeCommand<CleanupReport>('cleanup_upload_record', { recordId });

// Collection tasks
export const listTodaySchedules = () => invokeCommand<BusinessTask[]>('list_today_schedules');
export const listHistorySchedules = (startDate: string, endDate: string) =>
  invokeCommand<BusinessTask[]>('list_history_schedules', { startDate, endDate });
// A schedule without a workstation sends none.
export const acceptSchedule = (subTaskId: string, workstation?: string | null) =>
  invokeCommand('accept_schedule', { subTaskId, workstation: workstation || undefined });
export const listMyPersonalTasks = (current = 1, size = 20, kw = '') =>
  invokeCommand<TaskPage>('list_my_personal_tasks', { current, size, kw });
export const listSceneOptions = () => invokeCommand<SceneOption[]>('list_scene_options');
export const listPersonalCreateOptions = () => invokeCommand<CreateOptions>('list_personal_create_options');
export const newOutTaskId = () => invokeCommand<string>('new_out_task_id');
export const previewTaskPrefix = (task: BusinessTask) => invokeCommand<string>('preview_task_prefix', { task });
export const translateTaskName = (query: string) => invokeCommand<string>('translate_task_name', { query });
export const createPersonalTask = (request: CreatePersonalTaskRequest) =>
  invokeCommand<BusinessTask>('create_personal_task', { request });
export const closeTask = (taskId: string) => invokeCommand('close_task', { taskId });

// Self-update
export const otaCheckForUpdate = () => invokeCommand<UpdateCheckResult>('ota_check_for_update');
export const otaDownloadAndInstall = (args: {
  releaseId: string;
  downloadUrl: string;
  checksum: string | null;
  targetVersion: string;
}) => invokeCommand<null>('ota_download_and_install', args);
