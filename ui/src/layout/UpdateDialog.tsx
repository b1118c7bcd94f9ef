import { Button, Modal, Progress, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import { downloadPercent, useUpdateStore } from '../stores/update';

/** Covers every screen while an update downloads, installs or has failed. */
export default function UpdateDialog() {
  const { t } = useTranslation();
  const phase = useUpdateStore((s) => s.phase);
  const progress = useUpdateStore((s) => s.progress);
  const error = useUpdateStore((s) => s.error);
  const install = useUpdateStore((s) => s.install);
  const reset = useUpdateStore((s) => s.reset);
  const failed = phase === 'failed';
  const percent = downloadPercent(progress);
  return (
    <Modal
      open={phase === 'downloading' || phase === 'installing' || failed}
      title={t('ota.modalTitle')}
      closable={failed}
      maskClosable={false}
      keyboard={false}
      destroyOnHidden
      onCancel={reset}
      footer={
        failed ? (
          <Button type="primary" onClick={() => void install()} data-testid="update-retry">
            {t('ota.retry')}
          </Button>
        ) : null
      }
    >
      <div data-testid="update-dialog" data-phase={phase}>
        {failed ? (
          <Typography.Text type="danger" data-testid="update-error">
            {error ? `${t('ota.failed')}: ${error}` : t('ota.failed')}
          </Typography.Text>
        ) : (
          <>
            <Typography.Paragraph>{t(phase === 'downloading' ? 'ota.downloading' : 'ota.installing')}</Typography.Paragraph>
            <Progress percent={percent ?? 0} status="active" showInfo={percent !== null} data-testid="update-progress" />
          </>
        )}
      </div>
    </Modal>
  );
}
