import type { ModalFuncProps } from 'antd';
import { isValidElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

import { askFirst } from '../confirm';
import { i18n } from '../i18n';
import { entry } from './ingestion/fixtures';
import {
  cancelUploadQuestion,
  cleanupQuestion,
  clearHistoryQuestion,
  clearQcQuestion,
  closeTaskQuestion,
  type Question,
  resumeQuestion,
  submitQuestion,
  unbindQuestion,
  unlockQuestion,
} from './questions';

const t = i18n.t.bind(i18n);
const text = (node: React.ReactNode) =>
  isValidElement(node) ? renderToStaticMarkup(node).replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim() : String(node);

/** What the screen's question opens with, as the component kit receives it. */
function asked(question: Question): ModalFuncProps {
  const confirm = vi.fn();
  askFirst({ confirm }, { ...question, onOk: () => {} }, new EventTarget());
  return confirm.mock.calls[0][0];
}

// Every question before an action that cannot be taken back, with its title and the start of its
// text; each opens on Cancel, the button that does nothing.
const QUESTIONS: [where: string, build: () => Question, title: string, content: RegExp, danger: boolean][] = [
  ['History: Delete local files', () => cleanupQuestion(t), 'Delete local files', /^This deletes the local files from this upload that were uploaded AND confirmed/, true],
  ['History: Clear history', () => clearHistoryQuestion(t), 'Clear history', /^Clear the local upload history\? Uploaded files are not affected\.$/, true],
  ['QC statistics: Clear statistics', () => clearQcQuestion(t), 'Clear statistics', /^Clear the entire quality-check history\?/, true],
  ['Tasks: close a task', () => closeTaskQuestion(t, { name: 'Pick Cup' }), 'Close collection task', /Pick Cup/, true],
  [
    'Uploads: Cancel upload, naming the upload',
    () => cancelUploadQuestion(t, { bucket: 'bkt', prefix: 'raw/all_raw_data/task/KSX_K4B0012345_20240601_120000' }),
    'Cancel task',
    /^Cancel this upload\? Uploaded parts will be discarded\. tos:\/\/bkt\/raw\/all_raw_data\/task\/KSX_K4B0012345_20240601_120000$/,
    true,
  ],
  [
    'Ingestion: Unbind selected',
    () => unbindQuestion(t, { removes: [entry({ id: 'e1' })], unlocks: [entry({ id: 'e2', registration: 'registered' })], skips: 1, unbound: 0 }),
    'Unbind selected (2)',
    /^1 not yet registered will simply be unbound\. 1 already registered on the platform will also be unbound outright\..* 1 still registering/,
    true,
  ],
  [
    'Ingestion: Unlock',
    () => unlockQuestion(t, { recordingName: 'KSX_A', sessionPath: 'raw/all_raw_data/task/KSX_A' }),
    'Unlock',
    /^Recording KSX_A is already registered on the platform \(path: raw\/all_raw_data\/task\/KSX_A\)/,
    true,
  ],
  ['Ingestion: Submit', () => submitQuestion(t, 9), 'Submit (9)', /for 9 selected recording\(s\)\. Registration cannot be withdrawn/, false],
  ['Ingestion: Continue', () => resumeQuestion(t, 2), 'Continue reporting and upload (2)', /^Quality-check, report and upload 2 recording\(s\)/, false],
];

describe('questions before an action that cannot be taken back', () => {
  beforeAll(async () => {
    await i18n.changeLanguage('en');
  });
  afterAll(async () => {
    await i18n.changeLanguage('zh-CN');
  });

  it.each(QUESTIONS)('%s opens on Cancel with its title, text and buttons', (_, build, title, content, danger) => {
    const config = asked(build());
    expect(config.focusable?.autoFocusButton).toBe('cancel');
    expect(config.title).toBe(title);
    expect(text(config.content)).toMatch(content);
    expect(config.cancelText).toBe('Cancel');
    expect(!!config.okButtonProps?.danger).toBe(danger);
  });

  it.each(QUESTIONS)('%s has its own Chinese title', async (_, build) => {
    await i18n.changeLanguage('zh-CN');
    try {
      const config = asked(build());
      expect(String(config.title)).toMatch(/[\u4e00-\u9fff]/);
      expect(config.cancelText).toBe('取消');
    } finally {
      await i18n.changeLanguage('en');
    }
  });
});

// Every page source except the tests and the helper itself, as text.
const sources = import.meta.glob(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx', '!../confirm.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

describe('every confirmation of the page', () => {
  it('goes through askFirst, so none opens on its Confirm', () => {
    const direct = Object.entries(sources)
      .filter(([, source]) => /\bmodal\.confirm\(|\bModal\.confirm\(|\bautoFocusButton\b|<Popconfirm\b/.test(source))
      .map(([path]) => path);
    expect(direct).toEqual([]);
    expect(Object.keys(sources).length).toBeGreaterThan(30);
  });
});
