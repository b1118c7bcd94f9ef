import { i18n } from './i18n';

export interface Toaster {
  error(text: string): void;
}

let toaster: Toaster | undefined;
let onCredentialsExpired: (() => void) | undefined;

/** The App's toast context; until it mounts, errors go to the console. */
export function setErrorToaster(t: Toaster | undefined) {
  toaster = t;
}

/** What a dropped session does (the session store clears itself). */
export function setCredentialsExpiredHandler(handler: (() => void) | undefined) {
  onCredentialsExpired = handler;
}

function isCodeFailure(err: unknown): err is { code: unknown; message: unknown } {
  return typeof err === 'object' && err !== null && 'code' in err && 'message' in err;
}

const blank = (s: unknown) => typeof s !== 'string' || s.trim() === '';

/** The display text of a command failure. */
export function describeError(err: unknown): string {
  if (isCodeFailure(err)) {
    const key = `errors.${String(err.code)}`;
    if (i18n.exists(key)) {
      if (err.code === 'UNKNOWN' && !blank(err.message)) return String(err.message);
      return i18n.t(key);
    }
    if (!blank(err.message)) return String(err.message);
  }
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return i18n.t('errors.UNKNOWN');
}

/** Error toast with the failure's text; an expired session signs the page out. */
export function showError(err: unknown): string {
  const text = describeError(err);
  if (toaster) toaster.error(text);
  else console.error('[tavik]', text);
  if (isCodeFailure(err) && err.code === 'CREDENTIALS_EXPIRED') onCredentialsExpired?.();
  return text;
}
