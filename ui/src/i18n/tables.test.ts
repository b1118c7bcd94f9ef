import { afterEach, describe, expect, it } from 'vitest';

import en from './en';
import { i18n } from './index';
import zhCN from './zh-CN';

type Table = { [key: string]: string | Table };

function flatten(table: Table, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

const enKeys = flatten(en as Table);
const zhKeys = flatten(zhCN as Table);

// Every source file of the page except the tests, as text.
const sources = import.meta.glob(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

describe('text tables', () => {
  it('have the same keys in both languages, at most two levels below the namespace', () => {
    expect([...enKeys.keys()].sort()).toEqual([...zhKeys.keys()].sort());
    for (const key of enKeys.keys()) expect(key.split('.').length, key).toBeLessThanOrEqual(3);
  });

  it('hold the sixteen namespaces with their number of keys', () => {
    const counts: Record<string, number> = {};
    for (const key of enKeys.keys()) counts[key.split('.')[0]] = (counts[key.split('.')[0]] ?? 0) + 1;
    expect(counts).toEqual({
      app: 2, common: 5,
      nav: 10, // with the question before a sign-out that leaves work unfinished
      login: 8,
      tenant: 5, // with the organisation dialog's reload control and its question before a switch
      ota: 5, devices: 14, files: 1,
      upload: 36, // with the title of the question before cancelling an upload
      history: 39,
      settings: 33, // with the reason an update cannot be confirmed
      errors: 13, qc: 63, qcStats: 23,
      tasks: 63, // with the target count's range
      ingestion: 91,
    });
  });

  it('have no empty text and the same placeholders in both languages', () => {
    for (const [key, text] of enKeys) {
      const zh = zhKeys.get(key)!;
      expect(text.trim(), key).not.toBe('');
      expect(zh.trim(), key).not.toBe('');
      expect(placeholders(zh), key).toEqual(placeholders(text));
    }
  });

  it('hold every literal key the code looks up', () => {
    const used = new Set<string>();
    const patterns = [/\bt\(\s*'([A-Za-z]+\.[A-Za-z0-9_.]+)'/g, /titleKey="([A-Za-z]+\.[A-Za-z0-9_.]+)"/g];
    for (const text of Object.values(sources)) {
      for (const p of patterns) for (const m of text.matchAll(p)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(50);
    const missing = [...used].filter((k) => !enKeys.has(k));
    expect(missing).toEqual([]);
  });
});

describe('vocabulary', () => {
  // The upload's platform report has one name in each language: the failure banner and its
  // button say what the session tag and History say.
  it.each([
    ['en', /report/i, /regist/i],
    ['zh-CN', /回传/, /登记/],
  ])('%s names the platform report one way', (language, word, other) => {
    const table = language === 'en' ? enKeys : zhKeys;
    for (const key of ['upload.reportFailure.title', 'upload.reportFailure.action', 'history.sessionFailed', 'history.retryReport', 'history.reported']) {
      expect(table.get(key), key).toMatch(word);
      expect(table.get(key), key).not.toMatch(other);
    }
  });
});

describe('lookup', () => {
  afterEach(async () => {
    i18n.removeResourceBundle('zh-CN', 'probe');
    await i18n.changeLanguage('zh-CN');
  });

  it('falls back to Chinese, then to the key itself', async () => {
    await i18n.changeLanguage('en');
    i18n.addResource('zh-CN', 'translation', 'probe.onlyChinese', '仅中文');
    expect(i18n.t('probe.onlyChinese')).toBe('仅中文');
    expect(i18n.t('errors.EMPTY_RESPONSE_DATA')).toBe('errors.EMPTY_RESPONSE_DATA');
    expect(i18n.t('nav.qcStats')).toBe('QC Stats');
  });

  it('inserts values literally, without escaping markup', async () => {
    await i18n.changeLanguage('en');
    expect(i18n.t('qcStats.exported', { path: '/tmp/<a>&b.json' })).toBe('Exported to /tmp/<a>&b.json');
    await i18n.changeLanguage('zh-CN');
    expect(i18n.t('qcStats.imported', { count: 3 })).toBe('已导入 3 条质检记录');
  });
});
