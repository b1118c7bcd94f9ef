import { ClearOutlined } from '@ant-design/icons';
import { App, Button, Empty, Typography } from 'antd';
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';

import type { UploadTaskView } from '../../api/types';
import { askFirst } from '../../confirm';
import { showError } from '../../errors';
import { selectTaskIds, useUploadTaskStore } from '../../stores/uploadTasks';
import { cancelUploadQuestion } from '../questions';
import { NearView } from './nearView';
import { drawerTask } from './taskView';
import UploadTaskCard from './UploadTaskCard';
import UploadTaskDrawer from './UploadTaskDrawer';

interface CardActions {
  pause(id: string): void;
  resume(id: string): void;
  cancel(id: string): void;
  details(task: UploadTaskView): void;
}

const run = (action: () => Promise<unknown>) => void action().catch(showError);
const store = () => useUploadTaskStore.getState();

/**
 * One card, reading its own task: a progress flush renders only the cards whose task object
 * changed, not every task of the session. A card far from the visible part of the list is not
 * drawn; a stand-in of its last height keeps its place, so a long day's list costs what the
 * screen shows.
 */
const TaskCardItem = memo(function TaskCardItem({ id, actions, view }: { id: string; actions: CardActions; view: NearView }) {
  const task = useUploadTaskStore((s) => s.tasks.get(id));
  const box = useRef<HTMLDivElement>(null);
  const height = useRef<number | null>(null);
  const [near, setNear] = useState(false);
  const listed = task !== undefined;

  useLayoutEffect(() => {
    if (!listed || !box.current) return undefined;
    return view.observe(box.current, setNear);
  }, [view, listed]);

  useLayoutEffect(() => {
    if (near && box.current) {
      height.current = box.current.offsetHeight;
      view.typicalHeight = height.current;
    }
  });

  if (!task) return null;
  if (!near) return <div ref={box} className="upload-list-item" style={{ height: height.current ?? view.typicalHeight }} />;
  return (
    <div ref={box} className="upload-list-item">
      <UploadTaskCard
        task={task}
        onPause={() => actions.pause(id)}
        onResume={() => actions.resume(id)}
        onCancel={() => actions.cancel(id)}
        onDetails={() => actions.details(task)}
      />
    </div>
  );
});

export default function UploadsScreen() {
  const { t } = useTranslation();
  const { message, modal } = App.useApp();
  const navigate = useNavigate();
  const ids = useUploadTaskStore(selectTaskIds);
  const [view] = useState(() => new NearView());
  useEffect(() => () => view.disconnect(), [view]);
  const [openId, setOpenId] = useState<string | null>(null);
  // The drawer's copy of its task, for when the task leaves the list.
  const kept = useRef<UploadTaskView | null>(null);
  // Only the open task's changes render the screen again.
  const shown = useUploadTaskStore((s) => drawerTask(s.tasks, openId, kept.current));
  if (shown) kept.current = shown;

  // A queued task sends no event until it gets a slot, so the list is read when the screen opens.
  useEffect(() => {
    useUploadTaskStore.getState().refresh().catch(showError);
  }, []);

  const actions = useMemo<CardActions>(
    () => ({
      pause: (id) => run(() => store().pause(id)),
      resume: (id) => run(() => store().resume(id)),
      cancel: (id) => {
        const task = store().tasks.get(id);
        if (!task) return;
        askFirst(modal, { ...cancelUploadQuestion(t, task), onOk: () => run(() => store().cancel(id)) });
      },
      details: (task) => {
        kept.current = task;
        setOpenId(task.id);
      },
    }),
    [modal, t],
  );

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
        <Button icon={<ClearOutlined />} disabled={ids.length === 0} onClick={() => void clearFinished()} data-testid="uploads-clear">
          {t('upload.clearFinished')}
        </Button>
      </div>
      {ids.length === 0 ? (
        <Empty className="screen-empty" description={t('upload.empty')} data-testid="uploads-empty">
          <Typography.Paragraph type="secondary">{t('upload.emptyHint')}</Typography.Paragraph>
          <Button type="primary" onClick={() => navigate('/history')} data-testid="uploads-view-history">
            {t('upload.viewHistory')}
          </Button>
        </Empty>
      ) : (
        <div className="upload-list">
          {ids.map((id) => (
            <TaskCardItem key={id} id={id} actions={actions} view={view} />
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
