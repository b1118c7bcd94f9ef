import { create } from 'zustand';
import { createJSONStorage, persist, type StateStorage } from 'zustand/middleware';

export type Theme = 'light' | 'dark' | 'system';
export const SETTINGS_KEY = 'tavik.settings';

export interface SettingsState {
  theme: Theme;
  setTheme(theme: Theme): void;
}

/** A stored theme other than the three counts as light. */
export const themeFrom = (value: unknown): Theme =>
  value === 'light' || value === 'dark' || value === 'system' ? value : 'light';

function browserStorage(): StateStorage {
  try {
    if (typeof localStorage !== 'undefined') return localStorage;
  } catch {
    // storage refused: fall through to none
  }
  return { getItem: () => null, setItem: () => {}, removeItem: () => {} };
}

// Stored as {"state": {...}, "version": 0}; another version or unparsable text leaves the defaults.
export function createSettingsStore(storage: () => StateStorage = browserStorage) {
  return create<SettingsState>()(
    persist(
      (set) => ({
        theme: 'system',
        setTheme: (theme) => set({ theme }),
      }),
      {
        name: SETTINGS_KEY,
        version: 0,
        storage: createJSONStorage(storage),
        partialize: (s) => ({ theme: s.theme }),
        migrate: () => ({}) as SettingsState,
        merge: (persisted, current) => {
          if (typeof persisted !== 'object' || persisted === null || !('theme' in persisted)) return current;
          return { ...current, theme: themeFrom((persisted as { theme: unknown }).theme) };
        },
      },
    ),
  );
}

export const useSettingsStore = createSettingsStore();

/** Dark when asked for, or when following a system that prefers dark at this moment. */
export function isDarkTheme(theme: Theme, prefersDark: () => boolean = systemPrefersDark): boolean {
  return theme === 'dark' || (theme === 'system' && prefersDark());
}

function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-color-scheme: dark)').matches;
}
