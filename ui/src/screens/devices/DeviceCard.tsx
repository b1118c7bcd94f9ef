import { CheckCircleFilled, UsbOutlined } from '@ant-design/icons';
import { Badge, Button, Card, Progress, Tag, Tooltip, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import type { StorageDevice } from '../../api/domain';
import { formatBytes, percentOf } from '../../format';

/** The bar turns to the failure look above 90 % used. */
export const usageOf = (d: Pick<StorageDevice, 'totalBytes' | 'availableBytes'>) => {
  const percent = percentOf(d.totalBytes - d.availableBytes, d.totalBytes);
  return { percent, full: percent > 90 };
};

interface Props {
  device: StorageDevice;
  added: boolean;
  scanning: boolean;
  onToggle(): void;
}

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="device-row">
      <Typography.Text type="secondary">{label}</Typography.Text>
      <Tooltip title={value}>
        <span className="device-row-value">{value}</span>
      </Tooltip>
    </div>
  );
}

export default function DeviceCard({ device, added, scanning, onToggle }: Props) {
  const { t } = useTranslation();
  const usage = usageOf(device);
  const card = (
    <Card
      hoverable
      size="small"
      className={added ? 'device-card device-card-added' : 'device-card'}
      onClick={onToggle}
      title={
        <span className="device-title">
          <UsbOutlined />
          <Typography.Text ellipsis style={{ maxWidth: 190 }}>
            {device.name}
          </Typography.Text>
        </span>
      }
      extra={
        device.isRemovable ? <Tag color="green">{t('devices.removable')}</Tag> : <Tag>{t('devices.fixed')}</Tag>
      }
    >
      <Progress size="small" percent={usage.percent} status={usage.full ? 'exception' : 'normal'} data-testid="device-usage" />
      <div className="device-rows">
        <Row label={t('devices.available')} value={formatBytes(device.availableBytes)} />
        <Row label={t('devices.capacity')} value={formatBytes(device.totalBytes)} />
        <Row label={t('devices.mountPoint')} value={device.mountPoint} />
        <Row label={t('devices.fileSystem')} value={device.fileSystem || t('common.unknown')} />
      </div>
      <Button
        block
        className="device-button"
        data-testid="device-toggle"
        type={added ? 'default' : 'primary'}
        icon={added ? <CheckCircleFilled /> : undefined}
        loading={scanning}
        onClick={(e) => {
          e.stopPropagation();
          onToggle();
        }}
      >
        {added ? t('devices.remove') : t('devices.scan')}
      </Button>
    </Card>
  );
  return (
    <div data-testid="device-card" data-mount={device.mountPoint} data-added={added ? 'true' : 'false'}>
      {added ? (
        <Badge.Ribbon text={t('devices.added')} color="green">
          {card}
        </Badge.Ribbon>
      ) : (
        card
      )}
    </div>
  );
}
