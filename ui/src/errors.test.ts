import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { describeError, setErrorToaster, showError } from './errors';
import { changeLanguage, detectLanguage, i18n } from './i18n';
import { useSessionStore } from './stores/session';

describe('describeError', () => {
  afterEach(async () => {
    await i18n.changeLanguage('zh-CN');
  });

  it.each([
    ['en', { code: 'NETWORK', message: 'network request failed: timeout' }, 'Network request failed. Check your connection.'],
    ['zh-CN', { code: 'NETWORK', message: 'anything' }, '网络请求失败，请检查网络连接'],
    ['en', { code: 'AUTH', message: 'authentication failed: 401' }, 'Incorrect username or password'],
    ['zh-CN', { code: 'UNKNOWN', message: '开始日期不能晚于结束日期' }, '开始日期不能晚于结束日期'],
    ['en', { code: 'UNKNOWN', message: '  \t ' }, 'An unexpected error occurred'],
    ['en', { code: 'EMPTY_RESPONSE_DATA', message: 'response contained no data' }, 'response contained no data'],
    ['en', { code: 'SOMETHING_NEW', message: '   ' }, 'An unexpected error occurred'],
    ['en', 'invalid args `req` for command `login`', 'invalid args `req` for command `login`'],
    ['en', new Error('boom'), 'boom'],
    ['en', 42, 'An unexpected error occurred'],
    ['en', null, 'An unexpected error occurred'],
    ['zh-CN', undefined, '发生未知错误'],
  ])('in %s: %j shows %s', async (lng, err, text) => {
    await i18n.changeLanguage(lng);
    expect(describeError(err)).toBe(text);
  });
});

describe('showError', () => {
  const toasts: string[] = [];
  beforeEach(() => {
    toasts.length = 0;
    setErrorToaster({ error: (t) => toasts.push(t) });
    useSessionStore.setState({
      session: { user: { username: 'a@example.com' }, expiresAt: '', activeTenantId: 't1' },
      tenants: [{ id: 't1', name: 'One' }],
    });
  });
  afterEach(() => setErrorToaster(undefined));

  it('toasts and returns the text; only an expired session signs the page out', () => {
    expect(showError({ code: 'IO', message: 'io error: x' })).toBe('文件读写失败');
    expect(useSessionStore.getState().session).not.toBeNull();
    expect(showError({ code: 'CREDENTIALS_EXPIRED', message: 'credentials expired' })).toBe('登录已过期，请重新登录');
    expect(useSessionStore.getState().session).toBeNull();
    // The organisation list stays until sign-out or the next load.
    expect(useSessionStore.getState().tenants).toHaveLength(1);
    expect(toasts).toEqual(['文件读写失败', '登录已过期，请重新登录']);
  });
});

describe('detectLanguage', () => {
  it.each([
    [null, 'en-US', 'en'],
    [null, 'en', 'en'],
    [null, 'EN-gb', 'en'],
    [null, 'fr-FR', 'zh-CN'],
    [null, 'zh-CN', 'zh-CN'],
    [null, undefined, 'zh-CN'],
    ['en', 'zh-CN', 'en'],
    ['zh-CN', 'en-US', 'zh-CN'],
    ['de', 'en-US', 'en'],
    ['', 'fr', 'zh-CN'],
  ])('stored %j with web view language %j starts in %s', (stored, browser, lang) => {
    expect(detectLanguage({ stored, browser })).toBe(lang);
  });

  it('changeLanguage stores the choice before switching', async () => {
    const store = new Map<string, string>();
    const setItem = vi.fn((k: string, v: string) => {
      expect(i18n.language).toBe('zh-CN');
      store.set(k, v);
    });
    vi.stubGlobal('localStorage', { getItem: (k: string) => store.get(k) ?? null, setItem });
    try {
      await changeLanguage('en');
      expect(store.get('tavik.language')).toBe('en');
      expect(i18n.language).toBe('en');
    } finally {
      vi.unstubAllGlobals();
      await i18n.changeLanguage('zh-CN');
    }
  });
});
