import { Descriptions, Drawer, Table, Tabs, Tag, Tooltip, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import type { FileRecord, SessionRecord, UploadRecord } from '../../api/types';
import { formatBytes, formatDuration, formatSpeed, formatTime } from '../../format';
import { statusColour, storageAddress } from '../uploads/taskView';
import AddressText from '../uploads/AddressText';
import { SessionTag } from './parts';

const FILE_STATUSES = ['completed', 'skipped', 'failed', 'cancelled'];
const TABLE_HEIGHT = 'calc(100vh - 520px)';

export default function UploadRecordDrawer({ record, onClose }: { record: UploadRecord | null; onClose(): void }) {
  const { t } = useTranslation();
  return (
    <Drawer open={record !== null} size={900} title={t('history.detailTitle')} destroyOnHidden onClose={onClose}>
      {record ? <RecordBody record={record} /> : null}
    </Drawer>
  );
}

function RecordBody({ record }: { record: UploadRecord }) {
  const { t } = useTranslation();
  const copy = { tooltips: [t('upload.copyAddress'), t('upload.copied')] };
  const address = storageAddress(record.bucket, record.prefix);
  const none = <Typography.Text type="secondary">—</Typography.Text>;
  return (
    <div data-testid="record-drawer" data-record-id={record.id}>
      <Descriptions bordered size="small" column={2}>
        <Descriptions.Item label={t('history.status')}>
          <Tag color={statusColour(record.status)}>{t(`upload.status.${record.status}`)}</Tag>
        </Descriptions.Item>
        <Descriptions.Item label={t('history.files')}>
          {record.completedFiles}/{record.totalFiles}
          {record.failedFiles > 0 ? (
            <Typography.Text type="danger"> {t('upload.progress.failedCount', { count: record.failedFiles })}</Typography.Text>
          ) : null}
          {record.skippedFiles > 0 ? (
            <Typography.Text type="secondary"> {t('upload.progress.skippedCount', { count: record.skippedFiles })}</Typography.Text>
          ) : null}
        </Descriptions.Item>
        <Descriptions.Item label={t('history.source')} span={2}>
          <Typography.Text copyable>{record.source}</Typography.Text>
        </Descriptions.Item>
        <Descriptions.Item label={t('history.address')} span={2}>
          <Typography.Text code copyable={{ ...copy, text: address }}>
            {address}
          </Typography.Text>
        </Descriptions.Item>
        <Descriptions.Item label={t('history.startedAt')}>{formatTime(record.startedAt)}</Descriptions.Item>
        <Descriptions.Item label={t('history.finishedAt')}>{formatTime(record.finishedAt)}</Descriptions.Item>
        <Descriptions.Item label={t('history.duration')}>{formatDuration(record.finishedAt - record.startedAt)}</Descriptions.Item>
        <Descriptions.Item label={t('history.averageSpeed')}>
          {record.averageSpeed > 0 ? formatSpeed(record.averageSpeed) : none}
        </Descriptions.Item>
        <Descriptions.Item label={t('history.size')}>
          {formatBytes(record.uploadedBytes)} / {formatBytes(record.totalBytes)}
        </Descriptions.Item>
        <Descriptions.Item label={t('settings.storage.config')}>{record.configName ? record.configName : none}</Descriptions.Item>
        {record.error ? (
          <Descriptions.Item label={t('upload.detail.error')} span={2}>
            <Typography.Text type="danger">{record.error}</Typography.Text>
          </Descriptions.Item>
        ) : null}
      </Descriptions>
      <Tabs
        items={[
          {
            key: 'files',
            label: `${t('history.filesTab')} (${record.files.length})`,
            children: (
              <Table<FileRecord>
                size="small"
                rowKey="path"
                dataSource={record.files}
                pagination={{ defaultPageSize: 50, showSizeChanger: true }}
                scroll={{ y: TABLE_HEIGHT }}
                columns={[
                  {
                    title: t('upload.detail.key'),
                    dataIndex: 'key',
                    render: (key: string, row) => (
                      <AddressText text={key} tip={`${key}\n${row.path}`} copy={`tos://${record.bucket}/${key}`} middleCut />
                    ),
                  },
                  {
                    title: t('files.size'),
                    dataIndex: 'size',
                    width: 110,
                    align: 'right',
                    sorter: (a, b) => a.size - b.size,
                    render: (n: number) => formatBytes(n),
                  },
                  {
                    title: t('upload.detail.status'),
                    dataIndex: 'status',
                    width: 110,
                    filters: FILE_STATUSES.map((s) => ({ text: t(`upload.status.${s}`), value: s })),
                    onFilter: (value, row) => row.status === value,
                    render: (status: string) => <Tag color={statusColour(status)}>{t(`upload.status.${status}`)}</Tag>,
                  },
                  {
                    title: t('upload.detail.error'),
                    dataIndex: 'error',
                    ellipsis: true,
                    render: (e: string | null) => (e ? <Typography.Text type="danger">{e}</Typography.Text> : null),
                  },
                ]}
              />
            ),
          },
          {
            key: 'sessions',
            label: `${t('history.sessionsTab')} (${record.sessions.length})`,
            children: (
              <Table<SessionRecord>
                size="small"
                rowKey="sessionPath"
                data-testid="record-sessions"
                dataSource={record.sessions}
                pagination={false}
                scroll={{ y: TABLE_HEIGHT }}
                columns={[
                  {
                    title: t('history.address'),
                    dataIndex: 'sessionPath',
                    render: (path: string) => (
                      <Typography.Text copyable={{ ...copy, text: `tos://${record.bucket}/${path}` }}>{path}</Typography.Text>
                    ),
                  },
                  { title: t('history.size'), dataIndex: 'bytes', width: 110, align: 'right', render: (n: number) => formatBytes(n) },
                  {
                    title: t('history.reported'),
                    width: 110,
                    render: (_, s) => (
                      <Tooltip title={s.reportError || undefined}>
                        <span>
                          <SessionTag session={s} />
                        </span>
                      </Tooltip>
                    ),
                  },
                  {
                    title: t('upload.detail.error'),
                    dataIndex: 'reportError',
                    render: (e: string | null) => (e ? <Typography.Text type="danger">{e}</Typography.Text> : null),
                  },
                ]}
              />
            ),
          },
        ]}
      />
    </div>
  );
}
