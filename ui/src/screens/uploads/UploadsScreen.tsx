import { ClearOutlined } from '@ant-design/icons';
import { App, Button, Empty, Typography } from 'antd';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';

import type { UploadTaskView } from '../../api/types';
import { showError } from '../../errors';
import { selectTaskList, useUploadTaskStore } from '../../stores/uploadTasks';
import { drawerTask } from './taskView';
import UploadTaskCard from './UploadTaskCard';
import UploadTaskDrawer from './UploadTaskDrawer';

export default function UploadsScreen() {
  const { t } = useTranslation();
  const { message, modal } = App.useApp();
  const navigate = useNavigate();
  const tasks = useUploadTaskStore(selectTaskList);
  const taskMap = useUploadTaskStore((s) => s.tasks);
  const [openId, setOpenId] = useState<string | null>(null);
  // The drawer's copy of its task, for when the task leaves the list.
  const kept = useRef<UploadTaskView | null>(null);
  const shown = drawerTask(taskMap, openId, kept.current);
  if (shown) kept.current = shown;

  // A queued task sends no event until it gets a slot, so the list is read when the screen opens.
  useEffect(() => {
    useUploadTaskStore.getState().refresh().catch(showError);
  }, []);

  const run = (action: () => Promise<unknown>) => void action().catch(showError);
  const store = () => useUploadTaskStore.getState();

  const cancel = (id: string) =>
    modal.confirm({
      title: t('upload.actions.cancel'),
      content: t('upload.actions.cancelConfirm'),
      okText: t('common.confirm'),
      cancelText: t('common.cancel'),
      okButtonProps: { danger: true },
      onOk: () => run(() => store().cancel(id)),
    });

  const clearFinished = async () => {
    try {
      const count = await store().clearFinished();
      message.success(t('upload.cleared', { count }));
    } catch (err) {
      showError(err);
    }
  };

  return (
    <div className="screen" data-testid="uploads-screen">
      <div className="screen-header">
        <Typography.Title level={4}>{t('upload.title')}</Typography.Title>
        <Button icon={<ClearOutlined />} disabled={tasks.length === 0} onClick={() => void clearFinished()} data-testid="uploads-clear">
          {t('upload.clearFinished')}
        </Button>
      </div>
      {tasks.length === 0 ? (
        <Empty className="screen-empty" description={t('upload.empty')} data-testid="uploads-empty">
          <Typography.Paragraph type="secondary">{t('upload.emptyHint')}</Typography.Paragraph>
          <Button type="primary" onClick={() => navigate('/history')} data-testid="uploads-view-history">
            {t('upload.viewHistory')}
          </Button>
        </Empty>
      ) : (
        <div className="upload-list">
          {tasks.map((task) => (
            <UploadTaskCard
              key={task.id}
              task={task}
              onPause={() => run(() => store().pause(task.id))}
              onResume={() => run(() => store().resume(task.id))}
              onCancel={() => cancel(task.id)}
              onDetails={() => {
                kept.current = task;
                setOpenId(task.id);
              }}
            />
          ))}
        </div>
      )}
      <UploadTaskDrawer
        task={shown}
        onClose={() => {
          kept.current = null;
          setOpenId(null);
        }}
      />
    </div>
  );
}
