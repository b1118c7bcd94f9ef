import { describe, expect, it, vi } from 'vitest';

import type { DirectoryScan, StorageDevice } from '../api/domain';
import { createDeviceStore, type DeviceDeps, devicesToAdd } from './devices';

const device = (mountPoint: string, over: Partial<StorageDevice> = {}): StorageDevice => ({
  id: mountPoint,
  volumeId: `V-${mountPoint}`,
  name: mountPoint,
  mountPoint,
  totalBytes: 100,
  availableBytes: 50,
  fileSystem: 'vfat',
  isRemovable: true,
  ...over,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

describe('device store', () => {
  it('keeps the newest scan of a root and lets a removal stick', async () => {
    const answers: ReturnType<typeof deferred<DirectoryScan>>[] = [];
    const d: DeviceDeps = {
      listStorageDevices: vi.fn(async () => []),
      scanDirectory: vi.fn(() => {
        const a = deferred<DirectoryScan>();
        answers.push(a);
        return a.promise;
      }),
    };
    const store = createDeviceStore(d);
    const first = store.getState().scanRoot('/media/sd', 'SD', null, 'AAAA');
    const second = store.getState().scanRoot('/media/sd', 'SD');
    answers[1].resolve({ root: 'new' });
    await second;
    answers[0].resolve({ root: 'old' });
    await first;
    expect(store.getState().scans.get('/media/sd')).toMatchObject({ result: { root: 'new' }, scanning: false, volumeId: 'AAAA' });

    const third = store.getState().scanRoot('/media/sd', 'SD');
    store.getState().removeRoot('/media/sd');
    answers[2].resolve({ root: 'late' });
    await third;
    expect(store.getState().scans.has('/media/sd')).toBe(false);
  });

  it('keeps a failed root added with its previous result, not spinning', async () => {
    const d: DeviceDeps = {
      listStorageDevices: vi.fn(async () => []),
      scanDirectory: vi.fn(async () => ({ root: '/a' })),
    };
    const store = createDeviceStore(d);
    await store.getState().scanRoot('/a', 'A', { kinds: ['video'], extensions: [], includeHidden: false });
    expect(store.getState().options.kinds).toEqual(['video']);
    vi.mocked(d.scanDirectory).mockRejectedValueOnce({ code: 'IO', message: 'gone' });
    await expect(store.getState().scanRoot('/a', 'A')).rejects.toEqual({ code: 'IO', message: 'gone' });
    expect(store.getState().scans.get('/a')).toMatchObject({ result: { root: '/a' }, scanning: false });
    expect(vi.mocked(d.scanDirectory).mock.calls[1][1]).toEqual({ kinds: ['video'], extensions: [], includeHidden: false });
  });

  it('ends loading and keeps the list when the listing fails', async () => {
    const d: DeviceDeps = { listStorageDevices: vi.fn(async () => [device('/a')]), scanDirectory: vi.fn() };
    const store = createDeviceStore(d);
    await store.getState().loadDevices(false);
    expect(d.listStorageDevices).toHaveBeenCalledWith(false);
    vi.mocked(d.listStorageDevices).mockRejectedValueOnce(new Error('x'));
    await expect(store.getState().loadDevices()).rejects.toThrow('x');
    expect(store.getState()).toMatchObject({ loadingDevices: false, devices: [device('/a')] });
  });

  it('adds only removable drives that are neither added nor dismissed', () => {
    const list = [device('/a'), device('/b'), device('/c', { isRemovable: false }), device('/d')];
    const scans = new Map([['/b', { root: '/b', label: 'b', result: null, scanning: true }]]);
    expect(devicesToAdd(list, scans, new Set(['V-/d'])).map((x) => x.mountPoint)).toEqual(['/a']);
  });
});
