import { create } from 'zustand';

import * as api from '../api/commands';
import type { UpdateCheckResult } from '../api/types';
import { onDownloadProgress, type DownloadProgress } from '../bridge';
import { describeError } from '../errors';
import { t } from '../i18n';

export type UpdatePhase = 'idle' | 'downloading' | 'installing' | 'failed';

export interface UpdateState {
  available: UpdateCheckResult | null;
  checking: boolean;
  phase: UpdatePhase;
  progress: DownloadProgress | null;
  error: string | null;
  checkForUpdate(): Promise<UpdateCheckResult>;
  install(): Promise<void>;
  reset(): void;
}

const offersUpdate = (r: UpdateCheckResult) => r.needUpgrade === true && !!r.downloadUrl && !!r.releaseId;

let progressSubscribed = false;

export const useUpdateStore = create<UpdateState>()((set, get) => ({
  available: null,
  checking: false,
  phase: 'idle',
  progress: null,
  error: null,

  async checkForUpdate() {
    set({ checking: true });
    try {
      const result = await api.otaCheckForUpdate();
      set({ available: offersUpdate(result) ? result : null });
      return result;
    } finally {
      set({ checking: false });
    }
  },

  async install() {
    const release = get().available;
    if (!release?.releaseId || !release.downloadUrl || !release.latestVersion) return;
    set({ phase: 'downloading', progress: null, error: null });
    if (!progressSubscribed) {
      progressSubscribed = true;
      await onDownloadProgress((progress) => set({ progress }));
    }
    set({ phase: 'installing' });
    try {
      await api.otaDownloadAndInstall({
        releaseId: release.releaseId,
        downloadUrl: release.downloadUrl,
        checksum: release.checksum ?? null,
        targetVersion: release.latestVersion,
      });
    } catch (err) {
      const message =
        typeof err === 'object' && err !== null && 'code' in err && 'message' in err
          ? String((err as { message: unknown }).message)
          : String(err);
      set({ phase: 'failed', error: message });
    }
  },

  reset() {
    set({ phase: 'idle', error: null, progress: null });
  },
}));

/**
 * The toast text for a failed update check. The check is sent without the operator's token, so
 * a refusal from the update service says nothing about the session: it is described, never
 * passed to showError, and the session stays.
 */
export function updateCheckFailureText(err: unknown): string {
  return `${t('settings.about.checkFailed')}: ${describeError(err)}`;
}

/**
 * The download bar: a whole percentage, at most 100, when the total is known and above 0;
 * otherwise null (the bar stands at 0 without a number).
 */
export function downloadPercent(progress: DownloadProgress | null): number | null {
  const total = progress?.total;
  if (typeof total !== 'number' || !(total > 0)) return null;
  return Math.min(100, Math.round(((progress?.downloaded ?? 0) / total) * 100));
}
