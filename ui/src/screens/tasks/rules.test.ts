import { describe, expect, it } from 'vitest';

import type { BusinessTask } from '../../api/domain';
import {
  isClosedStatus,
  isDuplicateNumber,
  isValidCount,
  lacksScene,
  personalPage,
  progressText,
  projectLabel,
  sceneLabel,
  sceneOptionLabel,
  submitsOnEnter,
  taskPathProblem,
} from './rules';

const personal = (over: Partial<BusinessTask> = {}): BusinessTask => ({
  source: 'personal',
  taskId: 't1',
  name: '拿杯子',
  enName: 'Pick Cup',
  createdAt: '2026-01-01T23:30:00Z',
  sceneType: 'kitchen',
  ...over,
});
const schedule = (over: Partial<BusinessTask> = {}): BusinessTask => ({
  source: 'enterprise',
  taskId: 's1',
  subTaskId: 'sub1',
  outTaskId: 'OUT-1',
  name: '排期',
  enName: 'Shift',
  scheduleDate: '2026-01-02',
  sceneType: 'lab',
  ...over,
});

describe('task rules', () => {
  it.each([
    ['CLOSED', true],
    [' completed ', true],
    ['finish', true],
    ['Close', true],
    ['COMPLETE', true],
    ['FINISHED', true],
    ['CLOSING', false],
    ['ACCEPTED', false],
    ['', false],
    [null, false],
    [undefined, false],
  ])('isClosedStatus(%j) = %s', (status, closed) => {
    expect(isClosedStatus(status)).toBe(closed);
  });

  it.each([
    ['a complete personal task', personal(), null],
    ['no creation time', personal({ createdAt: undefined, sceneType: '' }), 'MISSING_TASK_CREATED_AT'],
    ['a blank scene', personal({ sceneType: '  ' }), 'MISSING_SCENE_TYPE'],
    ['a scene before the English name', personal({ sceneType: null, enName: '' }), 'MISSING_SCENE_TYPE'],
    ['an English name of CJK only', personal({ enName: '拿杯子' }), 'MISSING_EN_NAME'],
    ['an English name of punctuation', personal({ enName: '。、!' }), 'MISSING_EN_NAME'],
    ['CJK with a hyphen and a digit', personal({ enName: '拿杯子-2' }), null],
    ['an underscore alone', personal({ enName: '_' }), null],
    ['a complete schedule', schedule(), null],
    ['no schedule date', schedule({ scheduleDate: null, outTaskId: '' }), 'MISSING_SCHEDULE_DATE'],
    ['a blank outside id', schedule({ outTaskId: ' ' }), 'MISSING_OUT_TASK_ID'],
    ['a schedule without English name', schedule({ enName: undefined }), 'MISSING_EN_NAME'],
    ['a schedule without scene (not a path problem)', schedule({ sceneType: '' }), null],
  ])('taskPathProblem: %s', (_, task, problem) => {
    expect(taskPathProblem(task)).toBe(problem);
  });

  it('lacksScene holds only for schedules with a blank scene', () => {
    expect(lacksScene(schedule({ sceneType: ' ' }))).toBe(true);
    expect(lacksScene(schedule({ sceneType: undefined }))).toBe(true);
    expect(lacksScene(schedule())).toBe(false);
    expect(lacksScene(personal({ sceneType: '' }))).toBe(false);
  });

  it.each([
    [{ sceneName: '厨房', sceneType: 'kitchen' }, '厨房 (kitchen)'],
    [{ sceneName: '厨房', sceneType: ' ' }, '厨房'],
    [{ sceneName: '厨房' }, '厨房'],
    [{ sceneName: '  ', sceneType: 'kitchen' }, null],
    [{ sceneType: 'kitchen' }, null],
  ])('sceneLabel(%j) = %j', (task, label) => {
    expect(sceneLabel(task)).toBe(label);
  });

  it.each([
    [{ dataCount: 10, currentDataCount: 3 }, '3 / 10'],
    [{ dataCount: 10 }, '0 / 10'],
    [{ dataCount: 0, currentDataCount: 4 }, '4'],
    [{}, '0'],
  ])('progress text of %j is %s', (task, text) => {
    expect(progressText(task)).toBe(text);
  });

  it('labels scene options and projects', () => {
    expect(sceneOptionLabel({ label: 'L', value: 'v', name: 'N' })).toBe('N (v)');
    expect(sceneOptionLabel({ label: 'L', value: '', name: '' })).toBe('L');
    expect(projectLabel({ name: '项目', demander: '甲方' })).toBe('项目（甲方）');
    expect(projectLabel({ name: '项目', demander: null })).toBe('项目');
  });
});

describe('personal paging', () => {
  const many = Array.from({ length: 230 }, (_, i) =>
    personal({ taskId: `t${i}`, status: i % 10 === 9 ? ' completed ' : 'ACTIVE' }),
  );

  it('splits by sub-tab and shows 20 a page in the given order', () => {
    const first = personalPage(many, 'active', null, 1);
    expect(first.total).toBe(207);
    expect(first.items.map((t) => t.taskId).slice(0, 3)).toEqual(['t0', 't1', 't2']);
    expect(first.items).toHaveLength(20);
    const last = personalPage(many, 'active', null, 11);
    expect(last.items).toHaveLength(7);
    expect(personalPage(many, 'closed', null, 2)).toMatchObject({ total: 23, current: 2, size: 20 });
    expect(personalPage(many, 'closed', null, 2).items.map((t) => t.taskId)).toEqual(['t209', 't219', 't229']);
  });

  it.each([
    ['2026-01-01T23:30:00Z', true],
    ['2025-12-31T20:00:00Z', false],
    ['2026-01-01T00:00:00+08:00', true],
    ['2026-01-02T00:00:00Z', false],
    [undefined, false],
  ])('the created range 2026-01-01..2026-01-01 keeps %s: %s', (createdAt, kept) => {
    const page = personalPage([personal({ createdAt })], 'active', ['2026-01-01', '2026-01-01'], 1);
    expect(page.total).toBe(kept ? 1 : 0);
  });
});

describe('duplicate task number', () => {
  it.each([
    ['an envelope refusal', { code: 'UNKNOWN', message: '[409] out_task_id OUT-1 already exists' }, true],
    ['a 409 without an envelope', { code: 'NETWORK', message: 'network request failed: HTTP 409 Conflict: <html>busy</html>' }, true],
    ['a 409 with an empty body', { code: 'NETWORK', message: 'network request failed: HTTP 409 Conflict: ' }, true],
    ['another envelope code', { code: 'UNKNOWN', message: '[4090] x' }, false],
    ['409 in another refusal', { code: 'UNKNOWN', message: '[500] task 409 failed' }, false],
    ['409 in another status body', { code: 'NETWORK', message: 'network request failed: HTTP 500 Internal Server Error: id 409' }, false],
    ['a field check', { code: 'UNKNOWN', message: '任务编号不能为空' }, false],
    ['plain text', 'HTTP 409 Conflict', false],
  ])('%s', (_, err, duplicate) => {
    expect(isDuplicateNumber(err)).toBe(duplicate);
  });
});

describe('target count', () => {
  it.each([
    [undefined, true],
    [null, true],
    [1, true],
    [12000, true],
    [Number.MAX_SAFE_INTEGER, true],
    // A 20-digit count would be sent as another number than the one typed.
    [Number.MAX_SAFE_INTEGER + 1, false],
    [100000000000000020000, false],
    [0, false],
    [2.5, false],
    ['12', false],
  ])('%s is valid: %s', (v, ok) => {
    expect(isValidCount(v)).toBe(ok);
  });
});

describe('Enter in the new-task form', () => {
  const el = (tagName: string, role: string | null = null) => ({ tagName, getAttribute: () => role }) as unknown as Element;
  it.each([
    ['Enter', el('INPUT'), false, true],
    ['Enter', el('INPUT'), true, false],
    ['Enter', el('INPUT', 'combobox'), false, false],
    ['Enter', el('BUTTON'), false, false],
    ['Enter', el('TEXTAREA'), false, false],
    ['a', el('INPUT'), false, false],
  ])('%s on %o (composing %s) submits: %s', (key, target, composing, submits) => {
    expect(submitsOnEnter(key, target, composing)).toBe(submits);
  });
});
