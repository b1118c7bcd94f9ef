import dayjs from 'dayjs';

import type { QcRecord } from '../../api/types';

export const FAILURE_CODES = [
  'MISSING_FILES',
  'META_UNREADABLE',
  'NO_FRAMES',
  'FRAME_GAP_EXCEEDED',
  'FRAME_INTERVAL_ABNORMAL',
  'TIMESTAMP_OUT_OF_ORDER',
  'EYE_FRAME_MISMATCH',
  'PART_TOO_SHORT',
  'CALIBRATION_INVALID',
  'UNSAFE_FILE',
] as const;

export const WARNING_CODES = ['EYE_START_SKEW', 'EYE_END_SKEW', 'EYE_FRAME_DIFF', 'FRAME_GAP_PRESENT', 'IMU_MISALIGNED'] as const;

export const TREND_DAYS = 14;

export interface QcSummary {
  sessions: number;
  sessionsWithError: number;
  parts: number;
  passedParts: number;
  failedParts: number;
  warnedParts: number;
  passRate: number;
}

const partsOf = (r: QcRecord) => (Array.isArray(r.parts) ? r.parts : []);

export function summarize(records: QcRecord[]): QcSummary {
  let parts = 0;
  let passedParts = 0;
  let warnedParts = 0;
  let sessionsWithError = 0;
  for (const r of records) {
    if (r.error) sessionsWithError += 1;
    for (const p of partsOf(r)) {
      parts += 1;
      if (p.passed === true) passedParts += 1;
      if ((p.warnings ?? []).length > 0) warnedParts += 1;
    }
  }
  return {
    sessions: records.length,
    sessionsWithError,
    parts,
    passedParts,
    failedParts: parts - passedParts,
    warnedParts,
    passRate: parts > 0 ? (passedParts / parts) * 100 : 0,
  };
}

export interface Bar {
  code: string;
  count: number;
  colourIndex: number;
}

function distribution(records: QcRecord[], codes: readonly string[], pick: 'failures' | 'warnings', offset: number): Bar[] {
  const counts = new Map<string, number>();
  for (const r of records)
    for (const p of partsOf(r))
      for (const code of p[pick] ?? []) if (codes.includes(code)) counts.set(code, (counts.get(code) ?? 0) + 1);
  // A stable sort keeps the fixed list order for equal counts.
  return codes
    .map((code, i) => ({ code, count: counts.get(code) ?? 0, colourIndex: i + offset }))
    .filter((b) => b.count > 0)
    .sort((a, b) => b.count - a.count);
}

export const failureBars = (records: QcRecord[]) => distribution(records, FAILURE_CODES, 'failures', 0);
export const warningBars = (records: QcRecord[]) => distribution(records, WARNING_CODES, 'warnings', 3);

export interface TrendDay {
  date: string;
  label: string;
  sessions: number;
  passRate: number;
}

/** Today and the days before it in local time, oldest first. */
export function trend(records: QcRecord[], now: Date = new Date(), days = TREND_DAYS): TrendDay[] {
  const today = dayjs(now).startOf('day');
  const out: TrendDay[] = [];
  const index = new Map<string, { sessions: number; parts: number; passed: number }>();
  for (let i = days - 1; i >= 0; i -= 1) {
    const day = today.subtract(i, 'day');
    const date = day.format('YYYY-MM-DD');
    index.set(date, { sessions: 0, parts: 0, passed: 0 });
    out.push({ date, label: day.format('MM-DD'), sessions: 0, passRate: 0 });
  }
  for (const r of records) {
    if (typeof r.checkedAt !== 'number' || !Number.isFinite(r.checkedAt)) continue;
    const slot = index.get(dayjs.unix(r.checkedAt).format('YYYY-MM-DD'));
    if (!slot) continue;
    slot.sessions += 1;
    for (const p of partsOf(r)) {
      slot.parts += 1;
      if (p.passed === true) slot.passed += 1;
    }
  }
  for (const d of out) {
    const slot = index.get(d.date)!;
    d.sessions = slot.sessions;
    d.passRate = slot.parts > 0 ? (slot.passed / slot.parts) * 100 : 0;
  }
  return out;
}

export const hasTrend = (days: TrendDay[]) => days.some((d) => d.sessions > 0);

/** "qc-history-" + today's UTC date + ".json". */
export const exportFileName = (now: Date = new Date()) => `qc-history-${now.toISOString().slice(0, 10)}.json`;

// ---- colours -------------------------------------------------------------------------------

const PALETTE_LIGHT = ['#2a78d6', '#eb6834', '#1baf7a', '#eda100', '#e87ba4', '#008300', '#4a3aa7', '#e34948'];
const PALETTE_DARK = ['#3987e5', '#d95926', '#199e70', '#c98500', '#d55181', '#008300', '#9085e9', '#e66767'];

export const STATUS_COLOURS = { good: '#0ca30c', warning: '#fab219', serious: '#ec835a', critical: '#d03b3b' };

/** Dark when the six-digit background colour's luma is below 128. */
export function isDarkBackground(background: string): boolean {
  const m = /^#?([0-9a-f]{6})$/i.exec(background.trim());
  if (!m) return false;
  const v = parseInt(m[1], 16);
  const r = (v >> 16) & 0xff;
  const g = (v >> 8) & 0xff;
  const b = v & 0xff;
  // 0.299 R + 0.587 G + 0.114 B < 128, in whole numbers so that a grey of 128 is not dark.
  return 299 * r + 587 * g + 114 * b < 128000;
}

export interface ChartColours {
  dark: boolean;
  series(n: number): string;
  good: string;
  warning: string;
  serious: string;
  critical: string;
  text: string;
  textSecondary: string;
  grid: string;
  surface: string;
}

export function chartColours(theme: {
  colorBgContainer: string;
  colorText: string;
  colorTextSecondary: string;
  colorBorderSecondary: string;
}): ChartColours {
  const dark = isDarkBackground(theme.colorBgContainer);
  const palette = dark ? PALETTE_DARK : PALETTE_LIGHT;
  return {
    dark,
    series: (n) => palette[((n % palette.length) + palette.length) % palette.length],
    ...STATUS_COLOURS,
    text: theme.colorText,
    textSecondary: theme.colorTextSecondary,
    grid: theme.colorBorderSecondary,
    surface: theme.colorBgContainer,
  };
}

// ---- measurement formatters ---------------------------------------------------------------

const absent = (v: number | null | undefined): v is null | undefined => v === null || v === undefined;

export function formatGapCount(count: number | null | undefined, frames: number | null | undefined): string {
  if (absent(count)) return '—';
  if (absent(frames) || !(frames > 0)) return String(count);
  return `${count} (${((count / frames) * 100).toFixed(2)}%)`;
}

export function formatSkew(v: number | null | undefined): string {
  if (absent(v)) return '—';
  if (Math.abs(v) < 0.05) return '0.0';
  return `${v > 0 ? '+' : ''}${v.toFixed(1)}`;
}

export const formatAlign = (v: number | null | undefined) => (absent(v) ? '—' : v.toFixed(2));

export const formatFixed = (v: number | null | undefined, digits: number, unit: string) =>
  absent(v) ? '—' : `${v.toFixed(digits)}${unit}`;
