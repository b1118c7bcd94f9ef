import { Alert, Descriptions, Modal, Typography } from 'antd';
import type { ButtonProps } from 'antd';
import { useTranslation } from 'react-i18next';

import type { UpdateCheckResult } from '../../api/types';
import { sourceHost } from './settingsLogic';

export interface UpdateConfirmDialogProps {
  release: UpdateCheckResult | null;
  open: boolean;
  onConfirm(): void;
  onCancel(): void;
}

export default function UpdateConfirmDialog({ release, open, onConfirm, onCancel }: UpdateConfirmDialogProps) {
  const { t } = useTranslation();
  const url = release?.downloadUrl ?? '';
  const checksum = release?.checksum || null;
  return (
    <Modal
      open={open && release !== null}
      width={520}
      title={t('settings.about.confirmTitle')}
      okText={t('settings.about.confirmOk')}
      cancelText={t('common.cancel')}
      // An installer without a checksum cannot be verified, and the native side refuses it.
      okButtonProps={{ disabled: !checksum, 'data-testid': 'update-confirm-ok' } as ButtonProps}
      onOk={onConfirm}
      onCancel={onCancel}
      destroyOnHidden
      // The reason for a disabled button stands beside it.
      footer={(_, { OkBtn, CancelBtn }) => (
        <div className="update-confirm-footer">
          {checksum ? null : (
            <Typography.Text type="danger" data-testid="update-confirm-blocked">
              {t('settings.about.confirmBlocked')}
            </Typography.Text>
          )}
          <CancelBtn />
          <OkBtn />
        </div>
      )}
    >
      <div data-testid="update-confirm">
        <Alert type="warning" showIcon title={t('settings.about.confirmHint')} style={{ marginBottom: 16 }} />
        <Descriptions column={1} size="small" colon={false} labelStyle={{ width: 88 }}>
          <Descriptions.Item label={t('settings.about.confirmVersion')}>{release?.latestVersion}</Descriptions.Item>
          <Descriptions.Item label={t('settings.about.confirmSource')}>
            <Typography.Text strong data-testid="update-source">
              {sourceHost(url)}
            </Typography.Text>
          </Descriptions.Item>
          <Descriptions.Item label={t('settings.about.confirmUrl')}>
            <Typography.Text copyable style={{ wordBreak: 'break-all' }}>
              {url}
            </Typography.Text>
          </Descriptions.Item>
          <Descriptions.Item label={t('settings.about.confirmChecksum')}>
            {checksum ? (
              <Typography.Text code copyable style={{ wordBreak: 'break-all' }} data-testid="update-checksum">
                {checksum}
              </Typography.Text>
            ) : (
              <Typography.Text type="danger" data-testid="update-no-checksum">
                {t('settings.about.confirmNoChecksum')}
              </Typography.Text>
            )}
          </Descriptions.Item>
          {release?.releaseNotes ? (
            <Descriptions.Item label={t('settings.about.confirmNotes')}>
              <span style={{ whiteSpace: 'pre-wrap' }}>{release.releaseNotes}</span>
            </Descriptions.Item>
          ) : null}
        </Descriptions>
      </div>
    </Modal>
  );
}
