import dayjs from 'dayjs';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

export function formatBytes(n: number, decimals = 1): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  const index = Math.min(5, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const value = n / 1024 ** index;
  return `${index === 0 ? value : value.toFixed(decimals)} ${UNITS[index]}`;
}

export const formatSpeed = (bytesPerSecond: number) => `${formatBytes(bytesPerSecond)}/s`;

export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return '--';
  if (seconds < 60) return `${Math.ceil(seconds)}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${Math.floor(seconds % 60)}s`;
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
}

/** Unix seconds as local "YYYY-MM-DD HH:mm:ss"; "--" when absent or 0. */
export function formatTime(unixSeconds: number | null | undefined): string {
  if (!unixSeconds) return '--';
  return dayjs.unix(unixSeconds).format('YYYY-MM-DD HH:mm:ss');
}

export function percentOf(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}
