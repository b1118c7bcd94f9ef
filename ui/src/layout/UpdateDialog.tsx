import { Button, Modal, Progress, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import { useUpdateStore } from '../stores/update';

export default function UpdateDialog() {
  const { t } = useTranslation();
  const phase = useUpdateStore((s) => s.phase);
  const progress = useUpdateStore((s) => s.progress);
  const error = useUpdateStore((s) => s.error);
  const install = useUpdateStore((s) => s.install);
  const reset = useUpdateStore((s) => s.reset);
  const failed = phase === 'failed';
  const total = progress?.total ?? null;
  const known = total !== null && total > 0;
  const percent = known ? Math.min(100, Math.round(((progress?.downloaded ?? 0) / total) * 100)) : 0;
  return (
    <Modal
      open={phase === 'downloading' || phase === 'installing' || failed}
      title={t('ota.modalTitle')}
      closable={failed}
      maskClosable={false}
      keyboard={false}
      onCancel={reset}
      footer={
        failed ? (
          <Button type="primary" onClick={() => void install()}>
            {t('ota.retry')}
          </Button>
        ) : null
      }
    >
      {failed ? (
        <Typography.Text type="danger">{error ? `${t('ota.failed')}: ${error}` : t('ota.failed')}</Typography.Text>
      ) : (
        <>
          <Typography.Paragraph>{t(phase === 'downloading' ? 'ota.downloading' : 'ota.installing')}</Typography.Paragraph>
          <Progress percent={percent} status="active" showInfo={known} />
        </>
      )}
    </Modal>
  );
}
