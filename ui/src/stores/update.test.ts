import { beforeEach, describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({
  check: vi.fn(),
  install: vi.fn(),
  progress: null as null | ((p: { downloaded: number; total: number | null }) => void),
}));

vi.mock('../api/commands', () => ({
  otaCheckForUpdate: native.check,
  otaDownloadAndInstall: native.install,
}));
vi.mock('../bridge', () => ({
  onDownloadProgress: vi.fn(async (h: (p: { downloaded: number; total: number | null }) => void) => {
    native.progress = h;
    return () => {};
  }),
}));

import { useSessionStore } from './session';
import { downloadPercent, updateCheckFailureText, useUpdateStore } from './update';

const release = { needUpgrade: true, latestVersion: '1.2.0', releaseId: 'r-1', downloadUrl: 'https://dl.example.com/x.deb' };

describe('UpdateStore', () => {
  beforeEach(() => {
    useUpdateStore.setState({ available: null, checking: false, phase: 'idle', progress: null, error: null });
    native.check.mockReset();
    native.install.mockReset();
  });

  it.each([
    ['an offered release', release, true],
    ['no upgrade', { ...release, needUpgrade: false }, false],
    ['no download address', { ...release, downloadUrl: '' }, false],
    ['no release id', { ...release, releaseId: null }, false],
  ])('keeps %s as available: %s', async (_, answer, kept) => {
    native.check.mockResolvedValue(answer);
    expect(await useUpdateStore.getState().checkForUpdate()).toEqual(answer);
    expect(useUpdateStore.getState().available).toEqual(kept ? answer : null);
    expect(useUpdateStore.getState().checking).toBe(false);
  });

  it('keeps the previous offer when a check fails', async () => {
    useUpdateStore.setState({ available: release });
    native.check.mockRejectedValue({ code: 'NETWORK', message: 'x' });
    await expect(useUpdateStore.getState().checkForUpdate()).rejects.toEqual({ code: 'NETWORK', message: 'x' });
    expect(useUpdateStore.getState()).toMatchObject({ available: release, checking: false });
  });

  it('installs with the release, follows progress and ends failed with the native message', async () => {
    useUpdateStore.setState({ available: { ...release, checksum: null } });
    let finish!: (e: unknown) => void;
    native.install.mockImplementation(() => new Promise((_, reject) => (finish = reject)));
    const running = useUpdateStore.getState().install();
    await vi.waitFor(() => expect(useUpdateStore.getState().phase).toBe('installing'));
    expect(native.install).toHaveBeenCalledWith({
      releaseId: 'r-1',
      downloadUrl: 'https://dl.example.com/x.deb',
      checksum: null,
      targetVersion: '1.2.0',
    });
    native.progress!({ downloaded: 50, total: 100 });
    expect(useUpdateStore.getState().progress).toEqual({ downloaded: 50, total: 100 });
    finish({ code: 'UNKNOWN', message: '安装包校验失败' });
    await running;
    expect(useUpdateStore.getState()).toMatchObject({ phase: 'failed', error: '安装包校验失败' });
    useUpdateStore.getState().reset();
    expect(useUpdateStore.getState()).toMatchObject({ phase: 'idle', error: null, progress: null });
  });

  it('does nothing without a complete release', async () => {
    useUpdateStore.setState({ available: { ...release, latestVersion: null } });
    await useUpdateStore.getState().install();
    expect(useUpdateStore.getState().phase).toBe('idle');
    expect(native.install).not.toHaveBeenCalled();
  });

  it('describes a refused check without touching the session', () => {
    const session = { user: { username: 'a' }, expiresAt: '', activeTenantId: 't' };
    useSessionStore.setState({ session });
    expect(updateCheckFailureText({ code: 'CREDENTIALS_EXPIRED', message: 'credentials expired' })).toBe(
      '检查更新失败: 登录已过期，请重新登录',
    );
    expect(updateCheckFailureText({ code: 'AUTH', message: 'authentication failed: 403' })).toBe('检查更新失败: 用户名或密码错误');
    expect(useSessionStore.getState().session).toBe(session);
  });
});

describe('download bar', () => {
  it.each([
    ['no progress yet', null, null],
    ['unknown total', { downloaded: 5_000, total: null }, null],
    ['zero total', { downloaded: 5_000, total: 0 }, null],
    ['start', { downloaded: 0, total: 1000 }, 0],
    ['rounded', { downloaded: 1005, total: 2000 }, 50],
    ['whole', { downloaded: 2000, total: 2000 }, 100],
    ['more than announced', { downloaded: 4000, total: 2000 }, 100],
  ])('%s', (_, progress, percent) => {
    expect(downloadPercent(progress)).toBe(percent);
  });
});
