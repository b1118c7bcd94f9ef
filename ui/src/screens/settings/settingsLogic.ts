import dayjs from 'dayjs';

export const MIN_CONCURRENT_TASKS = 1;
export const MAX_CONCURRENT_TASKS = 20;

/** The default name of the runtime-log export, from the local date and time. */
export const runtimeLogFileName = (now: Date = new Date()) =>
  `tavik-runtime-log-${dayjs(now).format('YYYY-MM-DD_HH-mm-ss')}.log`;

export const LOG_FILTERS = [{ name: 'Log', extensions: ['log', 'txt'] }];

/**
 * The host (with its port when one other than the scheme's own is named) that a download
 * address really reaches, as the URL parser reads it, so user-info and look-alike tricks do not
 * show a host the download will not use; the whole text when it is no URL or names no host.
 */
export function sourceHost(downloadUrl: string): string {
  let url: URL;
  try {
    url = new URL(downloadUrl);
  } catch {
    return downloadUrl;
  }
  return url.hostname ? url.host : downloadUrl;
}

/**
 * The number of concurrent tasks a typed value asks for: a whole number from 1 to 20 (outside
 * values are brought to the nearest end, fractions rounded), or null for an empty or
 * unreadable value, which sends nothing.
 */
export function concurrencyValue(input: unknown): number | null {
  if (input === null || input === undefined) return null;
  if (typeof input === 'string' && input.trim() === '') return null;
  const n = typeof input === 'number' ? input : Number(input);
  if (!Number.isFinite(n)) return null;
  return Math.min(MAX_CONCURRENT_TASKS, Math.max(MIN_CONCURRENT_TASKS, Math.round(n)));
}

export interface Saver<T> {
  /** Queues a value; resolves once it was sent or superseded by a later one. */
  save(value: T): Promise<void>;
  readonly busy: boolean;
}

/**
 * Sends values one at a time, in order; a value given while a send runs waits for it, and of
 * several waiting values only the latest is sent. So the native side ends with the last value
 * given, whatever order replies arrive in. `onBusy` follows whether anything is running or
 * waiting; `onError` gets each failed send.
 */
export function createSaver<T>(
  send: (value: T) => Promise<unknown>,
  onError: (err: unknown) => void,
  onBusy: (busy: boolean) => void = () => {},
): Saver<T> {
  let running = false;
  let waiting: { value: T; done: (() => void)[] } | null = null;

  const run = async (value: T, done: (() => void)[]) => {
    running = true;
    onBusy(true);
    try {
      await send(value);
    } catch (err) {
      onError(err);
    }
    done.forEach((d) => d());
    const next = waiting;
    waiting = null;
    if (next) {
      void run(next.value, next.done);
      return;
    }
    running = false;
    onBusy(false);
  };

  return {
    save(value) {
      return new Promise<void>((resolve) => {
        if (!running) {
          void run(value, [resolve]);
          return;
        }
        // The superseded value's callers learn of the end with the one that replaces it.
        waiting = { value, done: [...(waiting?.done ?? []), resolve] };
      });
    },
    get busy() {
      return running;
    },
  };
}

/** The file a log export wrote: the command's answer when it names one, else the path it was given. */
export const exportedPath = (answer: unknown, chosen: string) =>
  typeof answer === 'string' && answer.trim() !== '' ? answer : chosen;
