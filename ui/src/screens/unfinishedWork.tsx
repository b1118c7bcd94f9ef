import { App } from 'antd';
import { useTranslation } from 'react-i18next';

import type { UploadTaskView } from '../api/types';
import { askFirst } from '../confirm';
import { useIngestionStore } from '../stores/ingestion';
import { useSessionStore } from '../stores/session';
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

/** The organisation the unfinished work belongs to (none when unknown) and the one chosen. */
export interface TenantChoice {
  from: string | null;
  to: string;
}

/**
 * The text keys of the question asked before `change`, or none when nothing is unfinished, or
 * when a switch chooses the organisation the work belongs to again (nothing really changes).
 */
export function unfinishedQuestion(change: SessionChange, work: UnfinishedWork, choice?: TenantChoice) {
  if (work.uploads === 0 && work.submits === 0) return null;
  if (change === 'switch' && choice && choice.from !== null && choice.from === choice.to) return null;
  return {
    title: 'nav.unfinishedTitle',
    content: change === 'logout' ? 'nav.logoutUnfinished' : 'tenant.switchUnfinished',
    ok: change === 'logout' ? 'nav.logout' : 'common.confirm',
    values: { uploads: work.uploads, submits: work.submits },
  } as const;
}

/**
 * Runs a sign-out or an organisation switch, first asking when uploads or submits are unfinished:
 * their transfers and reports belong to the organisation that started them. A switch names the
 * organisation chosen; choosing the one the work belongs to again asks nothing.
 */
export function useSessionChange() {
  const { t } = useTranslation();
  const { modal } = App.useApp();
  return (change: SessionChange, proceed: () => void, chosenTenantId?: string) => {
    const work = unfinishedWork(useUploadTaskStore.getState().tasks.values(), useIngestionStore.getState().submitting);
    const choice =
      chosenTenantId === undefined ? undefined : { from: useSessionStore.getState().lastTenantId, to: chosenTenantId };
    const question = unfinishedQuestion(change, work, choice);
    if (!question) {
      proceed();
      return;
    }
    // A held Enter (from the organisation dialog or the user menu) must not answer it at once.
    askFirst(modal, {
      title: t(question.title),
      content: <span data-testid="unfinished-work">{t(question.content, question.values)}</span>,
      okText: t(question.ok),
      cancelText: t('common.cancel'),
      okButtonProps: { danger: true, 'data-testid': 'unfinished-confirm' } as never,
      cancelButtonProps: { 'data-testid': 'unfinished-cancel' } as never,
      onOk: proceed,
    });
  };
}
