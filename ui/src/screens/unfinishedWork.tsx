import { App } from 'antd';
import { useTranslation } from 'react-i18next';

import type { UploadTaskView } from '../api/types';
import { useIngestionStore } from '../stores/ingestion';
import { isFinished, useUploadTaskStore } from '../stores/uploadTasks';

export interface UnfinishedWork {
  uploads: number;
  submits: number;
}

export function unfinishedWork(tasks: Iterable<Pick<UploadTaskView, 'status'>>, submitting: number): UnfinishedWork {
  let uploads = 0;
  for (const task of tasks) if (!isFinished(task.status)) uploads += 1;
  return { uploads, submits: submitting };
}

export type SessionChange = 'logout' | 'switch';

/** The text keys of the question asked before `change`, or none when nothing is unfinished. */
export function unfinishedQuestion(change: SessionChange, work: UnfinishedWork) {
  if (work.uploads === 0 && work.submits === 0) return null;
  return {
    title: 'nav.unfinishedTitle',
    content: change === 'logout' ? 'nav.logoutUnfinished' : 'tenant.switchUnfinished',
    ok: change === 'logout' ? 'nav.logout' : 'common.confirm',
    values: { uploads: work.uploads, submits: work.submits },
  } as const;
}

/**
 * Runs a sign-out or an organisation switch, first asking when uploads or submits are unfinished:
 * their transfers and reports belong to the organisation that started them.
 */
export function useSessionChange() {
  const { t } = useTranslation();
  const { modal } = App.useApp();
  return (change: SessionChange, proceed: () => void) => {
    const work = unfinishedWork(useUploadTaskStore.getState().tasks.values(), useIngestionStore.getState().submitting);
    const question = unfinishedQuestion(change, work);
    if (!question) {
      proceed();
      return;
    }
    modal.confirm({
      title: t(question.title),
      content: <span data-testid="unfinished-work">{t(question.content, question.values)}</span>,
      okText: t(question.ok),
      cancelText: t('common.cancel'),
      okButtonProps: { danger: true, 'data-testid': 'unfinished-confirm' } as never,
      // A held Enter (from the organisation dialog or the user menu) must not confirm at once.
      autoFocusButton: 'cancel',
      onOk: proceed,
    });
  };
}
