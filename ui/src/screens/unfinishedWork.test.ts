import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterAll, describe, expect, it, vi } from 'vitest';

import { i18n } from '../i18n';
import { useIngestionStore } from '../stores/ingestion';
import { useSessionStore } from '../stores/session';
import { unfinishedQuestion, unfinishedWork, useSessionChange } from './unfinishedWork';

const confirm = vi.fn();
vi.mock('antd', async (original) => {
  const antd = await original<typeof import('antd')>();
  return { ...antd, App: { useApp: () => ({ modal: { confirm } }) } };
});

const tasks = (...statuses: string[]) => statuses.map((status) => ({ status }));

describe('unfinished work before a sign-out or an organisation switch', () => {
  afterAll(async () => {
    await i18n.changeLanguage('zh-CN');
  });

  it.each([
    [tasks(), 0, { uploads: 0, submits: 0 }],
    [tasks('pending', 'running', 'paused'), 0, { uploads: 3, submits: 0 }],
    [tasks('completed', 'partiallyFailed', 'failed', 'cancelled'), 2, { uploads: 0, submits: 2 }],
    [tasks('paused', 'completed'), 1, { uploads: 1, submits: 1 }],
  ])('%j with %d submitting counts %j', (list, submitting, expected) => {
    expect(unfinishedWork(list, submitting)).toEqual(expected);
  });

  it('asks nothing when all is finished', () => {
    expect(unfinishedQuestion('logout', { uploads: 0, submits: 0 })).toBeNull();
    expect(unfinishedQuestion('switch', { uploads: 0, submits: 0 })).toBeNull();
  });

  it.each([
    ['en', 'logout', 'Sign out', /^2 upload\(s\) and 1 recording submit\(s\) are not finished\. While nobody is signed in .* History/],
    ['en', 'switch', 'Confirm', /^2 upload\(s\) and 1 recording submit\(s\) are not finished\. While another organisation is active/],
    ['zh-CN', 'logout', '退出登录', /^还有 2 个上传和 1 个录制提交尚未完成。退出登录期间.*回传.*“上传记录”/],
    ['zh-CN', 'switch', '确定', /^还有 2 个上传和 1 个录制提交尚未完成。其他组织生效期间/],
  ] as const)('%s %s: says how many and what becomes of them', async (language, change, ok, content) => {
    await i18n.changeLanguage(language);
    const q = unfinishedQuestion(change, { uploads: 2, submits: 1 })!;
    expect(i18n.t(q.ok)).toBe(ok);
    expect(i18n.t(q.content, q.values)).toMatch(content);
    expect(i18n.exists(q.title)).toBe(true);
  });

  it('focuses Cancel in the question, so a held Enter does not confirm', () => {
    useIngestionStore.setState({ submitting: 1 });
    const proceed = vi.fn();
    function Asker() {
      useSessionChange()('logout', proceed);
      return null;
    }
    try {
      renderToStaticMarkup(createElement(Asker));
    } finally {
      useIngestionStore.setState({ submitting: 0 });
    }
    expect(proceed).not.toHaveBeenCalled();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm.mock.calls[0][0]).toMatchObject({ focusable: { autoFocusButton: 'cancel' }, onOk: proceed });
  });

  it.each([
    // The organisation the work belongs to, chosen again: nothing really changes.
    [{ from: 't-alpha', to: 't-alpha' }, false],
    [{ from: 't-alpha', to: 't-beta' }, true],
    // Whose work it is is not known (the page started with it running): asked.
    [{ from: null, to: 't-alpha' }, true],
    [undefined, true],
  ])('a switch choosing %j asks: %s', (choice, asks) => {
    expect(unfinishedQuestion('switch', { uploads: 1, submits: 0 }, choice) !== null).toBe(asks);
    // Signing out always asks while work is unfinished.
    expect(unfinishedQuestion('logout', { uploads: 1, submits: 0 }, choice)).not.toBeNull();
  });

  it('choosing again the organisation that was active before the sign-out runs at once', () => {
    confirm.mockClear();
    useSessionStore.setState({ lastTenantId: 't-alpha' });
    useIngestionStore.setState({ submitting: 1 });
    const same = vi.fn();
    const other = vi.fn();
    function Asker() {
      const change = useSessionChange();
      change('switch', same, 't-alpha');
      change('switch', other, 't-beta');
      return null;
    }
    try {
      renderToStaticMarkup(createElement(Asker));
    } finally {
      useIngestionStore.setState({ submitting: 0 });
      useSessionStore.setState({ lastTenantId: null });
    }
    expect(same).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm.mock.calls[0][0]).toMatchObject({ onOk: other, focusable: { autoFocusButton: 'cancel' } });
  });
});
