// The page's only road to the native side. Inside the desktop shell the object
// `window.__TAVIK__` exists before any page script runs; in a plain browser it does not, and
// every command fails with NO_SHELL while subscriptions do nothing.

export interface ShellBridge {
  /** Runs a native command; resolves with its JSON result, rejects with its failure value. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Adds a listener for a native event; returns the function that removes it. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** Calls one of the shell's page services ("app"/"version", "dialog"/"open", …). */
  call(service: string, call: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __TAVIK__?: ShellBridge;
  }
}

/** A command failure: the native AppError, or the page's own NO_SHELL. */
export interface CommandFailure {
  code: string;
  message: string;
}

export type Unlisten = () => void;

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TAVIK__;
}

export function isInShell(): boolean {
  return bridge() !== undefined;
}

export function noShellError(command: string): CommandFailure {
  return {
    code: 'NO_SHELL',
    message:
      `"${command}" needs the desktop application: this page is open in a browser from the ` +
      'development server and cannot reach local features. Start the desktop application in ' +
      'development mode instead.',
  };
}

/**
 * Calls a native command with one argument object (camelCase keys). The promise is the
 * shell's own: it resolves with the command's JSON result and rejects with its failure value
 * ({code, message}, or a plain text when the native side refused an argument). Arguments
 * whose value is undefined are left out.
 */
export function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = bridge();
  if (!shell) return Promise.reject(noShellError(command));
  return shell.invoke(command, args) as Promise<T>;
}

/** Subscribes to a native event; the handler gets the event's payload. */
export function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const shell = bridge();
  if (!shell) return Promise.resolve(() => {});
  return Promise.resolve(shell.listen(event, handler as (payload: unknown) => void));
}

export interface FileProgress {
  [key: string]: unknown;
}

export interface UploadProgress {
  taskId: string;
  status: string;
  totalFiles: number;
  completedFiles: number;
  failedFiles: number;
  skippedFiles: number;
  totalBytes: number;
  uploadedBytes: number;
  speed: number;
  etaSeconds: number | null;
  reportFailedSessions: number;
  reportErrors: string[];
  files: FileProgress[];
}

export interface SubmitProgress {
  recordingName: string;
  stage: string;
}

export interface DownloadProgress {
  downloaded: number;
  total: number | null;
}

export const onUploadProgress = (handler: (p: UploadProgress) => void) => listenEvent('upload://progress', handler);
export const onSubmitProgress = (handler: (p: SubmitProgress) => void) =>
  listenEvent('ingestion://submit-progress', handler);
export const onDownloadProgress = (handler: (p: DownloadProgress) => void) =>
  listenEvent('ota://download-progress', handler);

// ---- page services -------------------------------------------------------------------------

function callService<T>(service: string, call: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = bridge();
  if (!shell) return Promise.reject(noShellError(`${service}.${call}`));
  return shell.call(service, call, args) as Promise<T>;
}

/** The application version, "1.1.0". */
export const getAppVersion = () => callService<string>('app', 'version');
/** The operating system's platform ("linux") and version. */
export const getOsPlatform = () => callService<string>('os', 'platform');
export const getOsVersion = () => callService<string>('os', 'version');

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** A native open dialog: the chosen path (a list when `multiple`), or null when cancelled. */
export const openDialog = (options: OpenDialogOptions = {}) =>
  callService<string | string[] | null>('dialog', 'open', { ...options });

/** A native save dialog: the chosen path, or null when cancelled. */
export const saveDialog = (options: SaveDialogOptions = {}) =>
  callService<string | null>('dialog', 'save', { ...options });
