import { describe, expect, it } from 'vitest';

import { concurrencyValue, createSaver, exportedPath, runtimeLogFileName, sourceHost } from './settingsLogic';

// npm test runs with TZ=Asia/Shanghai; the dates below are local times there.
describe('runtime log file name', () => {
  it.each([
    [new Date(2026, 0, 5, 3, 4, 5), 'tavik-runtime-log-2026-01-05_03-04-05.log'],
    [new Date(2026, 11, 31, 23, 59, 59), 'tavik-runtime-log-2026-12-31_23-59-59.log'],
    [new Date(Date.UTC(2026, 5, 30, 16, 0, 0)), 'tavik-runtime-log-2026-07-01_00-00-00.log'],
  ])('%s', (when, name) => {
    expect(runtimeLogFileName(when)).toBe(name);
  });
});

describe('update source host', () => {
  it.each([
    ['https://dl.example.com/releases/tool.deb', 'dl.example.com'],
    ['https://dl.example.com:8443/tool.deb', 'dl.example.com:8443'],
    ['http://127.0.0.1:39017/x.deb', '127.0.0.1:39017'],
    ['https://[::1]:8443/x', '[::1]:8443'],
    // The host the download really reaches, not what user-info or a backslash suggests.
    ['https://trusted.example.com@evil.example.net/x.deb', 'evil.example.net'],
    ['https://evil.example.net\\@trusted.example.com/x.deb', 'evil.example.net'],
    ['not a url', 'not a url'],
    ['/releases/tool.deb', '/releases/tool.deb'],
    ['file:///tmp/tool.deb', 'file:///tmp/tool.deb'],
    ['', ''],
  ])('%s', (url, host) => {
    expect(sourceHost(url)).toBe(host);
  });
});

describe('concurrency field value', () => {
  it.each([
    [null, null],
    [undefined, null],
    ['', null],
    ['  ', null],
    ['abc', null],
    [Number.NaN, null],
    [1, 1],
    [20, 20],
    ['15', 15],
    [0, 1],
    [-3, 1],
    [21, 20],
    ['150', 20],
    [2.6, 3],
    ['7.2', 7],
  ])('%s -> %s', (input, value) => {
    expect(concurrencyValue(input)).toBe(value);
  });
});

describe('ordered saves', () => {
  function deferredSends() {
    const calls: { value: number; resolve(): void; reject(e: unknown): void }[] = [];
    const send = (value: number) =>
      new Promise<void>((resolve, reject) => {
        calls.push({ value, resolve, reject });
      });
    return { calls, send };
  }
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it('sends one at a time and only the latest of the waiting values', async () => {
    const { calls, send } = deferredSends();
    const busy: boolean[] = [];
    const saver = createSaver(send, () => {}, (b) => busy.push(b));
    const done = [saver.save(1), saver.save(2), saver.save(3), saver.save(4)];
    await tick();
    expect(calls.map((c) => c.value)).toEqual([1]);
    calls[0].resolve();
    await tick();
    // 2 and 3 were superseded while 1 ran.
    expect(calls.map((c) => c.value)).toEqual([1, 4]);
    expect(saver.busy).toBe(true);
    calls[1].resolve();
    await Promise.all(done);
    expect(calls.map((c) => c.value)).toEqual([1, 4]);
    expect(saver.busy).toBe(false);
    expect(busy).toEqual([true, true, false]);
  });

  it('reports a failed send and still sends the next', async () => {
    const { calls, send } = deferredSends();
    const errors: unknown[] = [];
    const saver = createSaver(send, (e) => errors.push(e));
    const first = saver.save(5);
    const second = saver.save(6);
    await tick();
    calls[0].reject({ code: 'CONFIG', message: 'bad' });
    await first;
    await tick();
    calls[1].resolve();
    await second;
    expect(errors).toEqual([{ code: 'CONFIG', message: 'bad' }]);
    expect(calls.map((c) => c.value)).toEqual([5, 6]);
  });
});

describe('exported log path', () => {
  it.each([
    [null, '/home/op/a.log', '/home/op/a.log'],
    [undefined, '/home/op/a.log', '/home/op/a.log'],
    ['', '/home/op/a.log', '/home/op/a.log'],
    ['/home/op/written.log', '/home/op/a.log', '/home/op/written.log'],
  ])('answer %j for %s names %s', (answer, chosen, shown) => {
    expect(exportedPath(answer, chosen)).toBe(shown);
  });
});
