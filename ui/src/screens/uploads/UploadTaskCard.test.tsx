import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { MemoryRouter } from 'react-router';
import { beforeAll, describe, expect, it, vi } from 'vitest';

import type { UploadTaskView } from '../../api/types';
import type { UploadProgress } from '../../bridge';
import { i18n } from '../../i18n';
import { startUploadTask } from '../../stores/uploadTasks';
import { drawerTask } from './taskView';
import UploadTaskCard from './UploadTaskCard';

const progress = (over: Partial<UploadProgress> = {}): UploadProgress => ({
  taskId: 't1',
  status: 'running',
  totalFiles: 10,
  completedFiles: 4,
  failedFiles: 0,
  skippedFiles: 0,
  totalBytes: 4 * 1024 * 1024,
  uploadedBytes: 1024 * 1024,
  speed: 512 * 1024,
  etaSeconds: 6,
  reportFailedSessions: 0,
  reportErrors: [],
  files: [],
  ...over,
});

const task = (status: string, p: Partial<UploadProgress> = {}, id = 't1'): UploadTaskView => ({
  id,
  status,
  bucket: 'bucket-a',
  prefix: 'tenant/task',
  createdAt: '2026-01-01T00:00:00Z',
  progress: progress({ status, ...p }),
});

const noop = () => {};
const render = (t: UploadTaskView) => {
  const html = renderToStaticMarkup(
    <I18nextProvider i18n={i18n}>
      <MemoryRouter>
        <UploadTaskCard task={t} onPause={noop} onResume={noop} onCancel={noop} onDetails={noop} />
      </MemoryRouter>
    </I18nextProvider>,
  );
  const text = html.replace(/<[^>]+>/g, '\n').replace(/&amp;/g, '&');
  const testIds = [...html.matchAll(/data-testid="([^"]+)"/g)].map((m) => m[1]);
  const percent = /aria-valuenow="(\d+)"/.exec(html)?.[1];
  return { html, text, testIds, percent };
};

describe('upload task card', () => {
  beforeAll(async () => {
    await i18n.changeLanguage('en');
  });

  it.each([
    ['running', ['task-pause', 'task-cancel'], true],
    ['pending', ['task-pause', 'task-cancel'], true],
    ['paused', ['task-resume', 'task-cancel'], false],
    ['completed', [], false],
    ['partiallyFailed', [], false],
    ['failed', [], false],
    ['cancelled', [], false],
  ])('%s: actions %s, speed and time left shown: %s', (status, actions, live) => {
    const { text, testIds } = render(task(status));
    const shown = ['task-pause', 'task-resume', 'task-cancel'].filter((id) => testIds.includes(id));
    expect(shown).toEqual(actions);
    expect(testIds).toContain('task-details');
    expect(text.includes('512.0 KB/s')).toBe(live);
    expect(text.includes('6s left')).toBe(live);
  });

  it.each([
    ['skipped files count as done', { completedFiles: 4, skippedFiles: 3 }, '7 / 10 files'],
    ['nothing to send', { totalFiles: 0, completedFiles: 0, totalBytes: 0, uploadedBytes: 0 }, '0 / 0 files'],
  ])('%s', (_, p, files) => {
    const { text } = render(task('completed', p));
    expect(text).toContain(files);
  });

  it('shows 0 % for a task without bytes', () => {
    expect(render(task('completed', { totalBytes: 0, uploadedBytes: 0 })).percent).toBe('0');
  });

  it('shows the report failure banner and tag on a completed task', () => {
    const { text, testIds } = render(task('completed', { reportFailedSessions: 2, reportErrors: ['platform said no', 'second'] }));
    expect(testIds).toEqual(expect.arrayContaining(['report-failed-banner', 'task-report-failed', 'report-failed-history']));
    expect(text).toContain('Critical: files uploaded but platform report failed');
    expect(text).toContain('2 session(s) could not be linked on the platform.');
    expect(text).toContain('platform said no');
    expect(text).not.toContain('second');
    expect(text).toContain('Completed');
  });

  it('lists failed and skipped counts and the storage address', () => {
    const { text } = render(task('partiallyFailed', { failedFiles: 2, skippedFiles: 1 }));
    expect(text).toContain('2 failed');
    expect(text).toContain('1 skipped');
    expect(text).toContain('tos://bucket-a/tenant');
    expect(render({ ...task('running'), prefix: '' }).html).toContain('data-address="tos://bucket-a"');
  });

  it('cuts a long storage address in its middle, keeping the recording folder at its end', () => {
    const prefix = 'raw/all_raw_data/PT-20260301-0001_TAVIK/KSX_K4B0012345_20240601_120000';
    const { html } = render({ ...task('running'), prefix });
    // The whole address for the tooltip and the copy button; the cut keeps the last name whole.
    expect(html).toContain(`data-address="tos://bucket-a/${prefix}"`);
    expect(html).toContain('data-testid="path-text"');
    const name = /<span class="key-text-tail path-text-name">(.*?)<\/span><\/span>/.exec(html)?.[1].replace(/<[^>]+>/g, '');
    expect(name).toBe('/KSX_K4B0012345_20240601_120000');
    expect(html).toMatch(/<span class="key-text-tail">[^<]*20240601_120000<\/span>/);
  });
});

describe('task drawer source', () => {
  const live = task('running', {}, 'a');
  const copy = task('paused', {}, 'a');
  it.each([
    ['closed', new Map([['a', live]]), null, copy, null],
    ['listed: the live task', new Map([['a', live]]), 'a', copy, live],
    ['gone from the list: the kept copy', new Map<string, UploadTaskView>(), 'a', copy, copy],
    ['gone, with a copy of another task', new Map<string, UploadTaskView>(), 'b', copy, null],
  ])('%s', (_, tasks, openId, kept, expected) => {
    expect(drawerTask(tasks, openId, kept)).toBe(expected);
  });
});

describe('starting an upload', () => {
  it('reads the task list after queuing, and keeps the id when that read fails', async () => {
    const order: string[] = [];
    const start = vi.fn(async () => {
      order.push('start');
      return 'task-9';
    });
    const refresh = vi.fn(async () => {
      order.push('refresh');
    });
    expect(await startUploadTask({ files: [], prefix: '', skipExisting: true, deleteAfterUpload: false }, start, { refresh })).toBe('task-9');
    expect(order).toEqual(['start', 'refresh']);
    const failing = { refresh: vi.fn(async () => Promise.reject(new Error('x'))) };
    expect(await startUploadTask({ files: [], prefix: '', skipExisting: true, deleteAfterUpload: false }, start, failing)).toBe('task-9');
  });

  it('does not read the list when queuing is refused', async () => {
    const refresh = vi.fn(async () => {});
    const start = vi.fn(async () => Promise.reject({ code: 'UPLOAD', message: 'no files selected' }));
    await expect(startUploadTask({ files: [], prefix: '', skipExisting: true, deleteAfterUpload: false }, start, { refresh })).rejects.toEqual({
      code: 'UPLOAD',
      message: 'no files selected',
    });
    expect(refresh).not.toHaveBeenCalled();
  });
});
