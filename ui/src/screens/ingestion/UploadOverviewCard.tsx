import { Card, Progress, Space, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import { formatBytes } from '../../format';
import type { UploadOverview } from './rules';

export default function UploadOverviewCard({ overview: o }: { overview: UploadOverview }) {
  const { t } = useTranslation();
  if (o.registered === 0) return null;
  return (
    <Card size="small" title={t('ingestion.uploadOverview.title')} data-testid="upload-overview">
      <Space direction="vertical" size={4} style={{ width: '100%' }}>
        <Typography.Text strong data-testid="upload-overview-records">
          {t('ingestion.uploadOverview.records', { completed: o.completed, total: o.total })}
        </Typography.Text>
        {o.qualityRejected > 0 ? (
          <Typography.Text type="danger">{t('ingestion.uploadOverview.qualityRejected', { count: o.qualityRejected })}</Typography.Text>
        ) : null}
        {o.active > 0 ? <Typography.Text>{t('ingestion.uploadOverview.active', { count: o.active })}</Typography.Text> : null}
        {o.waiting > 0 ? <Typography.Text>{t('ingestion.uploadOverview.waiting', { count: o.waiting })}</Typography.Text> : null}
        {o.totalBytes > 0 ? (
          <Typography.Text type="secondary">
            {t('ingestion.uploadOverview.bytes', { uploaded: formatBytes(o.uploadedBytes), total: formatBytes(o.totalBytes) })}
          </Typography.Text>
        ) : null}
        {o.total > 0 ? (
          <Progress
            percent={o.percent}
            status={o.completed === o.total ? 'success' : o.active > 0 ? 'active' : 'normal'}
            data-testid="upload-overview-bar"
          />
        ) : null}
      </Space>
    </Card>
  );
}
