import { Alert, Button, Card, Progress, Space, Tag, Typography } from 'antd';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';

import type { UploadTaskView } from '../../api/types';
import { formatBytes, formatDuration, formatSpeed, percentOf } from '../../format';
import AddressText from './AddressText';
import { canCancel, doneFiles, isActive, statusColour, storageAddress } from './taskView';

export interface UploadTaskCardProps {
  task: UploadTaskView;
  onPause(): void;
  onResume(): void;
  onCancel(): void;
  onDetails(): void;
}

export default function UploadTaskCard({ task, onPause, onResume, onCancel, onDetails }: UploadTaskCardProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const p = task.progress;
  const active = isActive(task.status);
  const reportFailed = (p?.reportFailedSessions ?? 0) > 0;
  const address = storageAddress(task.bucket, task.prefix);
  const percent = percentOf(p?.uploadedBytes ?? 0, p?.totalBytes ?? 0);
  const barStatus = task.status === 'failed' ? 'exception' : task.status === 'completed' ? 'success' : active ? 'active' : 'normal';

  const details: React.ReactNode[] = [
    <span key="bytes">{t('upload.progress.bytes', { uploaded: formatBytes(p?.uploadedBytes ?? 0), total: formatBytes(p?.totalBytes ?? 0) })}</span>,
  ];
  if (active && (p?.speed ?? 0) > 0) details.push(<span key="speed">{formatSpeed(p.speed)}</span>);
  if (active && p?.etaSeconds !== null && p?.etaSeconds !== undefined)
    details.push(<span key="eta">{t('upload.progress.eta', { time: formatDuration(p.etaSeconds) })}</span>);
  if ((p?.failedFiles ?? 0) > 0)
    details.push(
      <Typography.Text key="failed" type="danger">
        {t('upload.progress.failedCount', { count: p.failedFiles })}
      </Typography.Text>,
    );
  if ((p?.skippedFiles ?? 0) > 0) details.push(<span key="skipped">{t('upload.progress.skippedCount', { count: p.skippedFiles })}</span>);

  return (
    <Card size="small" className="upload-card" data-testid="upload-card" data-task-id={task.id} data-status={task.status}>
      {reportFailed ? (
        <Alert
          type="error"
          showIcon
          className="upload-card-banner"
          data-testid="report-failed-banner"
          title={t('upload.reportFailure.title')}
          description={t('upload.reportFailure.description', {
            count: p.reportFailedSessions,
            error: p.reportErrors?.[0] ?? '',
          })}
          action={
            <Button size="small" danger onClick={() => navigate('/history')} data-testid="report-failed-history">
              {t('upload.reportFailure.action')}
            </Button>
          }
        />
      ) : null}
      <div className="upload-card-head">
        <Space size={8} wrap>
          <Tag color={statusColour(task.status)} data-testid="task-status">
            {t(`upload.status.${task.status}`)}
          </Tag>
          {reportFailed ? (
            <Tag color="error" data-testid="task-report-failed">
              {t('history.sessionFailed')}
            </Tag>
          ) : null}
          <Typography.Text strong>{task.bucket}</Typography.Text>
          <Typography.Text data-testid="task-files">
            {t('upload.progress.files', { completed: doneFiles(task), total: p?.totalFiles ?? 0 })}
          </Typography.Text>
        </Space>
        <Space size={4}>
          {active ? (
            <Button size="small" onClick={onPause} data-testid="task-pause">
              {t('upload.actions.pause')}
            </Button>
          ) : null}
          {task.status === 'paused' ? (
            <Button size="small" onClick={onResume} data-testid="task-resume">
              {t('upload.actions.resume')}
            </Button>
          ) : null}
          {canCancel(task.status) ? (
            <Button size="small" danger onClick={onCancel} data-testid="task-cancel">
              {t('upload.actions.cancel')}
            </Button>
          ) : null}
          <Button size="small" type="link" onClick={onDetails} data-testid="task-details">
            {t('upload.actions.detail')}
          </Button>
        </Space>
      </div>
      <Progress percent={percent} status={barStatus} data-testid="task-progress" />
      {/* Cut in its middle: the recording folder at its end always shows. */}
      <AddressText text={address} copy={address} secondary middleCut="path" />
      <div className="upload-card-line" data-testid="task-line">
        {details.flatMap((d, i) => (i === 0 ? [d] : [<span key={`sep${i}`}> · </span>, d]))}
      </div>
    </Card>
  );
}
