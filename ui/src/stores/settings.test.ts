import { describe, expect, it } from 'vitest';
import type { StateStorage } from 'zustand/middleware';

import { createSettingsStore, isDarkTheme } from './settings';

function memory(initial: string | null) {
  const data = new Map<string, string>();
  if (initial !== null) data.set('tavik.settings', initial);
  const storage: StateStorage = {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
  return { data, storage };
}

describe('stored settings', () => {
  it.each([
    ['nothing stored', null, 'system'],
    ['dark', '{"state":{"theme":"dark"},"version":0}', 'dark'],
    ['light', '{"state":{"theme":"light"},"version":0}', 'light'],
    ['system', '{"state":{"theme":"system"},"version":0}', 'system'],
    ['an unknown theme counts as light', '{"state":{"theme":"sepia"},"version":0}', 'light'],
    ['a missing theme keeps the default', '{"state":{"other":1},"version":0}', 'system'],
    ['text that does not parse', '{"state":{"theme":"dark"', 'system'],
    ['another version', '{"state":{"theme":"dark"},"version":1}', 'system'],
    ['not an object', '"dark"', 'system'],
  ])('%s', (_, text, theme) => {
    const { storage } = memory(text);
    const store = createSettingsStore(() => storage);
    expect(store.getState().theme).toBe(theme);
  });

  it('is written whole after a change', () => {
    const { data, storage } = memory(null);
    const store = createSettingsStore(() => storage);
    store.getState().setTheme('dark');
    expect(JSON.parse(data.get('tavik.settings')!)).toEqual({ state: { theme: 'dark' }, version: 0 });
  });

  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
  ] as const)('theme %s with a system preferring dark = %s is dark: %s', (theme, prefers, dark) => {
    expect(isDarkTheme(theme, () => prefers)).toBe(dark);
  });
});
