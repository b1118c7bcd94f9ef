import { Space, Typography } from 'antd';
import type { ModalFuncProps } from 'antd';
import type { TFunction } from 'i18next';

import type { BusinessTask, LedgerEntry } from '../api/domain';
import type { UploadTaskView } from '../api/types';
import type { UnbindPlan } from './ingestion/rules';
import { storageAddress } from './uploads/taskView';

/**
 * The questions asked before an action that cannot be taken back, each with its title, text and
 * buttons. The screens ask them through `askFirst` (../confirm), which opens each on its Cancel;
 * the action itself is the screen's `onOk`.
 */
export type Question = Omit<ModalFuncProps, 'onOk'>;

const question = (
  t: TFunction,
  title: string,
  content: React.ReactNode,
  danger: boolean,
  okText = t('common.confirm'),
): Question => ({
  title,
  content,
  okText,
  cancelText: t('common.cancel'),
  okButtonProps: { danger, 'data-testid': 'question-ok' } as never,
  cancelButtonProps: { 'data-testid': 'question-cancel' } as never,
});

/** A question whose Confirm deletes, unbinds, unlocks, cancels, clears or closes: styled as dangerous. */
const dangerous = (t: TFunction, title: string, content: React.ReactNode, okText?: string) =>
  question(t, title, content, true, okText);

/** History: "Delete local files". */
export const cleanupQuestion = (t: TFunction) => dangerous(t, t('history.cleanup'), t('history.cleanupConfirm'));

/** History: "Clear history". */
export const clearHistoryQuestion = (t: TFunction) => dangerous(t, t('history.clear'), t('history.clearConfirm'));

/** Quality statistics: "Clear statistics". */
export const clearQcQuestion = (t: TFunction) => dangerous(t, t('qcStats.clear'), t('qcStats.clearConfirm'));

/** Tasks: closing a collection task. */
export const closeTaskQuestion = (t: TFunction, task: Pick<BusinessTask, 'name'>) =>
  dangerous(
    t,
    t('tasks.personal.closeConfirmTitle'),
    t('tasks.personal.closeConfirmContent', { name: task.name }),
    t('tasks.personal.close'),
  );

/**
 * Uploads: "Cancel task". The text names the upload by its storage address, so that "Cancel"
 * reads as leaving it alone and "Confirm" as cancelling that upload.
 */
export const cancelUploadQuestion = (t: TFunction, task: Pick<UploadTaskView, 'bucket' | 'prefix'>) =>
  dangerous(
    t,
    t('upload.actions.cancelTitle'),
    <Space orientation="vertical" size={4}>
      <Typography.Text>{t('upload.actions.cancelConfirm')}</Typography.Text>
      <Typography.Text code className="question-address" data-testid="question-upload">
        {storageAddress(task.bucket, task.prefix)}
      </Typography.Text>
    </Space>,
  );

/** Ingestion: "Unbind selected ({{count}})", with what becomes of each kind of row. */
export function unbindQuestion(t: TFunction, plan: UnbindPlan) {
  const count = plan.removes.length + plan.unlocks.length;
  return dangerous(
    t,
    t('ingestion.batchUnbind', { count }),
    <Space orientation="vertical" size={4} data-testid="unbind-summary">
      {plan.removes.length > 0 ? (
        <Typography.Text>{t('ingestion.batchUnbindRemove', { count: plan.removes.length })}</Typography.Text>
      ) : null}
      {plan.unlocks.length > 0 ? (
        <Typography.Text type="danger">{t('ingestion.batchUnbindUnlock', { count: plan.unlocks.length })}</Typography.Text>
      ) : null}
      {plan.skips > 0 ? (
        <Typography.Text type="secondary">{t('ingestion.batchUnbindSkip', { count: plan.skips })}</Typography.Text>
      ) : null}
      {plan.unbound > 0 ? (
        <Typography.Text type="secondary">{t('ingestion.batchUnbindUnbound', { count: plan.unbound })}</Typography.Text>
      ) : null}
    </Space>,
  );
}

/** Ingestion: the row action "Unlock". */
export const unlockQuestion = (t: TFunction, entry: Pick<LedgerEntry, 'recordingName' | 'sessionPath'>) =>
  dangerous(t, t('ingestion.unlock'), t('ingestion.unlockConfirm', { name: entry.recordingName, path: entry.sessionPath }));

/** Ingestion: "Submit ({{count}})": a registration cannot be withdrawn from this tool. */
export const submitQuestion = (t: TFunction, count: number) =>
  question(t, t('ingestion.submit', { count }), t('ingestion.submitConfirm', { count }), false);

/** Ingestion: "Continue reporting and upload ({{count}})": reports and uploads cannot be withdrawn. */
export const resumeQuestion = (t: TFunction, count: number) =>
  question(t, t('ingestion.resume', { count }), t('ingestion.resumeConfirm', { count }), false);
