import { Drawer, Progress, Table, Tag, Tooltip, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import type { UploadTaskView } from '../../api/types';
import type { FileProgress } from '../../bridge';
import { formatBytes, percentOf } from '../../format';
import AddressText from './AddressText';
import { statusColour } from './taskView';

interface FileRow {
  path: string;
  key: string;
  size: number;
  uploaded: number;
  status: string;
  error?: string | null;
}

const asRow = (f: FileProgress): FileRow => ({
  path: String(f.path ?? ''),
  key: String(f.key ?? ''),
  size: Number(f.size ?? 0),
  uploaded: Number(f.uploaded ?? 0),
  status: String(f.status ?? ''),
  error: typeof f.error === 'string' ? f.error : null,
});

export default function UploadTaskDrawer({ task, onClose }: { task: UploadTaskView | null; onClose(): void }) {
  const { t } = useTranslation();
  const rows = (task?.progress?.files ?? []).map(asRow);
  return (
    <Drawer open={task !== null} size={860} title={t('upload.detail.title')} destroyOnHidden onClose={onClose}>
      {task ? (
        <Table<FileRow>
          data-testid="task-files-table"
          size="small"
          rowKey="path"
          dataSource={rows}
          pagination={{ defaultPageSize: 50, showSizeChanger: true }}
          scroll={{ y: 'calc(100vh - 220px)' }}
          columns={[
            {
              title: t('upload.detail.key'),
              dataIndex: 'key',
              ellipsis: true,
              render: (key: string, row) => (
                <AddressText text={key} tip={row.path} copy={`tos://${task.bucket}/${key}`} />
              ),
            },
            { title: t('files.size'), dataIndex: 'size', width: 110, align: 'right', render: (n: number) => formatBytes(n) },
            {
              title: t('upload.detail.progress'),
              width: 150,
              render: (_, row) => (
                <Progress size="small" percent={percentOf(row.uploaded, row.size)} status={row.status === 'failed' ? 'exception' : 'normal'} />
              ),
            },
            {
              title: t('upload.detail.status'),
              dataIndex: 'status',
              width: 120,
              render: (status: string, row) => (
                <Tooltip title={row.error || undefined}>
                  <Tag color={statusColour(status)}>{t(`upload.status.${status}`)}</Tag>
                </Tooltip>
              ),
            },
            {
              title: t('upload.detail.error'),
              dataIndex: 'error',
              ellipsis: true,
              render: (error: string | null) => (error ? <Typography.Text type="danger">{error}</Typography.Text> : null),
            },
          ]}
        />
      ) : null}
    </Drawer>
  );
}
