import { create } from 'zustand';

import * as api from '../api/commands';
import type { DirectoryScan, ScanOptions, StorageDevice } from '../api/domain';

export interface DeviceScan {
  root: string;
  label: string;
  volumeId?: string;
  result: DirectoryScan | null;
  scanning: boolean;
}

export interface DeviceState {
  devices: StorageDevice[];
  loadingDevices: boolean;
  /** Added roots: a drive's mount point or a chosen folder. */
  scans: Map<string, DeviceScan>;
  options: ScanOptions;
  loadDevices(removableOnly?: boolean): Promise<StorageDevice[]>;
  scanRoot(root: string, label: string, options?: ScanOptions | null, volumeId?: string | null): Promise<void>;
  removeRoot(root: string): void;
}

export type DeviceDeps = Pick<typeof api, 'listStorageDevices' | 'scanDirectory'>;

export const DEFAULT_SCAN_OPTIONS: ScanOptions = { kinds: [], extensions: [], includeHidden: false };

export function createDeviceStore(deps: DeviceDeps = api) {
  // One generation per root: a scan answer counts only while no newer scan or removal of its
  // root came after it, so a late answer never overwrites a newer scan or brings a removed root back.
  const generations = new Map<string, number>();
  const bump = (root: string) => {
    const next = (generations.get(root) ?? 0) + 1;
    generations.set(root, next);
    return next;
  };

  return create<DeviceState>()((set, get) => {
    const update = (root: string, entry: DeviceScan | null) => {
      const scans = new Map(get().scans);
      if (entry) scans.set(root, entry);
      else scans.delete(root);
      set({ scans });
    };

    return {
      devices: [],
      loadingDevices: false,
      scans: new Map(),
      options: DEFAULT_SCAN_OPTIONS,

      async loadDevices(removableOnly = true) {
        set({ loadingDevices: true });
        try {
          const devices = await deps.listStorageDevices(removableOnly);
          set({ devices });
          return devices;
        } finally {
          set({ loadingDevices: false });
        }
      },

      async scanRoot(root, label, options, volumeId) {
        const used = options ?? get().options;
        const previous = get().scans.get(root);
        const vol = volumeId ?? previous?.volumeId;
        const gen = bump(root);
        set({ options: used });
        update(root, { root, label, volumeId: vol, result: previous?.result ?? null, scanning: true });
        try {
          const result = await deps.scanDirectory(root, used);
          if (generations.get(root) === gen) update(root, { root, label, volumeId: vol, result, scanning: false });
        } catch (err) {
          const now = get().scans.get(root);
          if (generations.get(root) === gen && now) update(root, { ...now, scanning: false });
          throw err;
        }
      },

      removeRoot(root) {
        bump(root);
        update(root, null);
      },
    };
  });
}

export const useDeviceStore = createDeviceStore();

/** Removable devices that the automatic adding should scan now. */
export function devicesToAdd(devices: StorageDevice[], scans: Map<string, DeviceScan>, dismissed: Set<string>) {
  return devices.filter((d) => d.isRemovable && !scans.has(d.mountPoint) && !dismissed.has(d.volumeId));
}

/** The volume id a card click dismisses: the added entry's, else the device's own. */
export const dismissedVolume = (device: StorageDevice, entry: DeviceScan | undefined) => entry?.volumeId ?? device.volumeId;
