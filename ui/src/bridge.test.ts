import { afterEach, describe, expect, it, vi } from 'vitest';

import { type CommandFailure, invokeCommand, isInShell, onUploadProgress, type ShellBridge } from './bridge';

function installShell(shell: Partial<ShellBridge>) {
  (globalThis as { window?: unknown }).window = { __TAVIK__: shell };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('outside the shell', () => {
  it('rejects every command with NO_SHELL naming the command', async () => {
    expect(isInShell()).toBe(false);
    const failure = (await invokeCommand('list_upload_tasks').catch((e) => e)) as CommandFailure;
    expect(failure.code).toBe('NO_SHELL');
    expect(failure.message).toContain('"list_upload_tasks"');
  });

  it('subscribes to nothing', async () => {
    const unlisten = await onUploadProgress(() => {});
    expect(unlisten).toBeTypeOf('function');
    unlisten();
  });
});

describe('inside the shell', () => {
  it('hands name and arguments over and passes results and failures through unchanged', async () => {
    const refusal = 'invalid args `req` for command `login`: command login missing required key req';
    const appError = { code: 'NETWORK', message: 'network request failed: timeout' };
    const invoke = vi.fn((command: string) => {
      if (command === 'login') return Promise.reject(refusal);
      if (command === 'list_tenants') return Promise.reject(appError);
      return Promise.resolve({ ok: true });
    });
    installShell({ invoke });

    expect(isInShell()).toBe(true);
    await expect(invokeCommand('restore_session')).resolves.toEqual({ ok: true });
    expect(invoke).toHaveBeenLastCalledWith('restore_session', {});
    await expect(invokeCommand('login', { req: {} })).rejects.toBe(refusal);
    await expect(invokeCommand('list_tenants')).rejects.toBe(appError);
  });

  it('hands the payload to the handler and returns the shell\'s unlisten', async () => {
    const stop = vi.fn();
    let deliver: (payload: unknown) => void = () => {};
    installShell({
      listen: (event, handler) => {
        expect(event).toBe('upload://progress');
        deliver = handler;
        return stop;
      },
    });
    const seen: unknown[] = [];
    const unlisten = await onUploadProgress((p) => seen.push(p));
    deliver({ taskId: 't1' });
    expect(seen).toEqual([{ taskId: 't1' }]);
    unlisten();
    expect(stop).toHaveBeenCalledOnce();
  });
});
