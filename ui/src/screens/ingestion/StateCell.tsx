import { Space, Tag, Tooltip, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import type { RegistrationState, ScannedRecording, SubmitStage } from '../../api/domain';
import { blockerOf, isConfirmedRegistration, isQualityRejected, liveTaskOf, type LiveTasks } from './rules';

const REGISTRATION_COLOURS: Record<RegistrationState, string> = {
  bound: 'default',
  registering: 'processing',
  pendingConfirmation: 'warning',
  failed: 'error',
  registered: 'success',
};

const UPLOAD_COLOURS: Record<string, string> = {
  notUploaded: 'default',
  qualityRejected: 'error',
  uploading: 'processing',
  partiallyUploaded: 'warning',
  uploaded: 'success',
  sourceOffline: 'error',
};

export const TASK_STATUS_COLOURS: Record<string, string> = {
  pending: 'default',
  running: 'processing',
  paused: 'warning',
  completed: 'success',
  partiallyFailed: 'warning',
  failed: 'error',
  cancelled: 'default',
};

interface Props {
  rec: ScannedRecording;
  stage: SubmitStage | undefined;
  tasks: LiveTasks;
}

export default function StateCell({ rec, stage, tasks }: Props) {
  const { t } = useTranslation();
  if (stage && stage !== 'done') {
    return (
      <Tag color="processing" data-testid="row-state">
        {t(`ingestion.submitStageLive.${stage}`)}
      </Tag>
    );
  }
  const e = rec.entry;
  if (!e) {
    const blocker = blockerOf(rec);
    if (blocker) {
      return (
        <Tooltip title={t(`ingestion.blocker.${blocker}`)}>
          <Tag color="warning" data-testid="row-state">
            {t(`ingestion.blockerShort.${blocker}`)}
          </Tag>
        </Tooltip>
      );
    }
    return <Tag data-testid="row-state">{t('ingestion.state.unbound')}</Tag>;
  }
  const check = e.qcCheck;
  const live = liveTaskOf(e, tasks);
  let upload: React.ReactNode = null;
  if (isConfirmedRegistration(e)) {
    if (isQualityRejected(e)) upload = <Tag color="error">{t('ingestion.uploadState.qualityRejected')}</Tag>;
    else if (live) upload = <Tag color={TASK_STATUS_COLOURS[live.status] ?? 'default'}>{t(`upload.status.${live.status}`)}</Tag>;
    else upload = <Tag color={UPLOAD_COLOURS[e.upload] ?? 'default'}>{t(`ingestion.uploadState.${e.upload}`)}</Tag>;
  }
  return (
    <Space direction="vertical" size={2} data-testid="row-state" data-registration={e.registration} data-upload={e.upload}>
      {check ? (
        <Tag color={check.error || check.parts.some((p) => !p.passed) ? 'error' : 'success'}>
          {t('ingestion.qc.verdict', { passed: check.parts.filter((p) => p.passed).length, total: check.parts.length })}
        </Tag>
      ) : null}
      <Tag color={REGISTRATION_COLOURS[e.registration] ?? 'default'}>{t(`ingestion.state.${e.registration}`)}</Tag>
      {e.registrationError ? (
        <Tooltip title={e.registrationError}>
          <Typography.Text type="danger" className="small-text">
            {t('ingestion.hasError')}
          </Typography.Text>
        </Tooltip>
      ) : null}
      {upload}
    </Space>
  );
}
