import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';

import en from './en';
import zhCN from './zh-CN';

export type Language = 'zh-CN' | 'en';
export const LANGUAGE_KEY = 'tavik.language';
export const LANGUAGES: { code: Language; label: string }[] = [
  { code: 'zh-CN', label: '简体中文' },
  { code: 'en', label: 'English' },
];

export const resources = {
  'zh-CN': { translation: zhCN },
  en: { translation: en },
} as const;

interface LanguageSources {
  stored: string | null;
  browser: string | undefined;
}

function safeStorage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

/** The start language: the stored choice, else English for an English web view, else Chinese. */
export function detectLanguage(
  sources: LanguageSources = {
    stored: safeStorage()?.getItem(LANGUAGE_KEY) ?? null,
    browser: typeof navigator === 'undefined' ? undefined : navigator.language,
  },
): Language {
  if (sources.stored === 'zh-CN' || sources.stored === 'en') return sources.stored;
  if (sources.browser?.toLowerCase().startsWith('en')) return 'en';
  return 'zh-CN';
}

export const i18n = i18next.createInstance();
i18n.use(initReactI18next).init({
  resources,
  lng: detectLanguage(),
  fallbackLng: 'zh-CN',
  interpolation: { escapeValue: false },
  returnNull: false,
  initAsync: false,
});

/** Stores the choice first, then switches: every text on screen follows. */
export async function changeLanguage(language: Language): Promise<void> {
  try {
    safeStorage()?.setItem(LANGUAGE_KEY, language);
  } catch {
    // storage full or refused: the switch still applies for this run
  }
  await i18n.changeLanguage(language);
}

export const t = i18n.t.bind(i18n);
