import { ClearOutlined, MoreOutlined, ReloadOutlined } from '@ant-design/icons';
import { App, Button, Dropdown, Space, Table, Tag, Tooltip, Typography } from 'antd';
import type { MenuProps } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import * as api from '../../api/commands';
import { askFirst } from '../../confirm';
import type { SessionRecord, UploadRecord, VerifyReport } from '../../api/types';
import { showError } from '../../errors';
import { formatBytes, formatDuration, formatTime } from '../../format';
import { startUploadTask } from '../../stores/uploadTasks';
import { statusColour, storageAddress } from '../uploads/taskView';
import AddressText from '../uploads/AddressText';
import { cleanupQuestion, clearHistoryQuestion } from '../questions';
import { SessionTag } from './parts';
import {
  canCleanUp,
  canRetryFiles,
  canVerify,
  cleanupToasts,
  hasUnreported,
  reportedCount,
  retryReportToast,
  retryRequest,
  type Toast,
  verifyHasProblems,
} from './records';
import UploadRecordDrawer from './UploadRecordDrawer';

type Operation = 'retryReport' | 'verify' | 'cleanup' | 'retryUpload';

// The fixed columns' widths plus room for the source folder.
const HISTORY_MIN_WIDTH = 940;
type Working = Partial<Record<Operation, string>>;

export default function HistoryScreen() {
  const { t } = useTranslation();
  const { message, modal } = App.useApp();
  const [records, setRecords] = useState<UploadRecord[]>([]);
  const [loading, setLoading] = useState(false);
  const [expanded, setExpanded] = useState<string[]>([]);
  const [drawerId, setDrawerId] = useState<string | null>(null);
  const [working, setWorking] = useState<Working>({});
  const drawerRecord = drawerId === null ? null : (records.find((r) => r.id === drawerId) ?? null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await api.listUploadHistory();
      if (live.current) setRecords(list);
    } catch (err) {
      showError(err);
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const toast = (m: Toast) => void message[m.kind](m.detail ? `${t(m.key, m.values)}: ${m.detail}` : t(m.key, m.values));

  // Holds the record as this operation's working record from start to end, failure included.
  const work = async (op: Operation, id: string, body: () => Promise<void>) => {
    setWorking((w) => ({ ...w, [op]: id }));
    try {
      await body();
    } catch (err) {
      showError(err);
    } finally {
      if (live.current) setWorking((w) => ({ ...w, [op]: undefined }));
    }
  };

  const replaceSessions = (id: string, sessions: SessionRecord[]) =>
    setRecords((list) => list.map((r) => (r.id === id ? { ...r, sessions } : r)));

  const retryReport = (r: UploadRecord) =>
    work('retryReport', r.id, async () => {
      const sessions = await api.retryUploadReport(r.id);
      replaceSessions(r.id, sessions);
      toast(retryReportToast(sessions));
    });

  const retryUpload = (r: UploadRecord) => {
    const request = retryRequest(r);
    if (!request) return;
    void work('retryUpload', r.id, async () => {
      await startUploadTask(request);
      message.success(t('history.retryUploadStarted', { count: request.files.length }));
    });
  };

  const verify = (r: UploadRecord) =>
    work('verify', r.id, async () => {
      const report = await api.verifyUploadRecord(r.id);
      modal.info({ title: t('history.verifyTosResult'), width: 560, content: <VerifySummary report={report} /> });
    });

  const cleanup = (r: UploadRecord) =>
    askFirst(modal, {
      ...cleanupQuestion(t),
      onOk: () =>
        void work('cleanup', r.id, async () => {
          const report = await api.cleanupUploadRecord(r.id);
          cleanupToasts(report, formatBytes).forEach(toast);
        }),
    });

  const clearHistory = () =>
    askFirst(modal, {
      ...clearHistoryQuestion(t),
      onOk: async () => {
        try {
          await api.clearUploadHistory();
          setRecords([]);
          message.success(t('history.cleared'));
        } catch (err) {
          showError(err);
        }
      },
    });

  const menu = (r: UploadRecord): MenuProps => {
    const items: MenuProps['items'] = [{ key: 'details', label: t('upload.actions.detail') }];
    if (canRetryFiles(r)) items.push({ key: 'retryUpload', label: t('history.retryUpload') });
    if (hasUnreported(r)) items.push({ key: 'retryReport', label: t('history.retryReport') });
    if (canVerify(r)) items.push({ key: 'verify', label: t('history.verifyTos') });
    if (canCleanUp(r)) items.push({ key: 'cleanup', label: t('history.cleanup'), danger: true });
    return {
      items,
      onClick: ({ key }) => {
        if (key === 'details') setDrawerId(r.id);
        else if (key === 'retryUpload') retryUpload(r);
        else if (key === 'retryReport') void retryReport(r);
        else if (key === 'verify') void verify(r);
        else if (key === 'cleanup') cleanup(r);
      },
    };
  };

  const toggle = (id: string) => setExpanded((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));

  return (
    <div className="screen" data-testid="history-screen">
      <div className="screen-header">
        <div>
          <Typography.Title level={4}>{t('history.title')}</Typography.Title>
          <Typography.Text type="secondary">{t('history.subtitle')}</Typography.Text>
        </div>
        <Space wrap>
          <Button icon={<ReloadOutlined />} loading={loading} onClick={() => void load()} data-testid="history-refresh">
            {t('common.refresh')}
          </Button>
          <Button danger icon={<ClearOutlined />} disabled={records.length === 0} onClick={clearHistory} data-testid="history-clear">
            {t('history.clear')}
          </Button>
        </Space>
      </div>
      <Table<UploadRecord>
        data-testid="history-table"
        size="small"
        rowKey="id"
        loading={loading}
        dataSource={records}
        locale={{ emptyText: t('history.empty') }}
        pagination={{ defaultPageSize: 20, showSizeChanger: true }}
        // Narrower than this, the table scrolls sideways with its menu pinned, so every column
        // keeps room for its text.
        scroll={{ x: HISTORY_MIN_WIDTH, y: 'calc(100vh - 320px)' }}
        onRow={(r) => ({ 'data-record-id': r.id }) as React.HTMLAttributes<HTMLElement>}
        expandable={{
          expandedRowKeys: expanded,
          showExpandColumn: false,
          rowExpandable: (r) => r.sessions.length > 0,
          expandedRowRender: (r) => (
            <div className="history-sessions" data-testid="history-sessions">
              {r.sessions.map((s) => (
                <div key={s.sessionPath} className="history-session">
                  <SessionTag session={s} />
                  <AddressText text={`tos://${r.bucket}/${s.sessionPath}`} copy={`tos://${r.bucket}/${s.sessionPath}`} />
                  <Typography.Text type="secondary">{formatBytes(s.bytes)}</Typography.Text>
                </div>
              ))}
            </div>
          ),
        }}
        columns={[
          { title: t('history.finishedAt'), dataIndex: 'finishedAt', width: 132, render: (n: number) => formatTime(n) },
          {
            title: t('history.source'),
            dataIndex: 'source',
            // Cut in its middle: the last folder (the recording's own name) always shows.
            render: (source: string) => <AddressText text={source} middleCut="path" />,
          },
          {
            title: t('history.status'),
            dataIndex: 'status',
            width: 100,
            render: (status: string, r) => (
              <Tooltip title={r.error || undefined}>
                <Tag color={statusColour(status)} data-testid="record-status">
                  {t(`upload.status.${status}`)}
                </Tag>
              </Tooltip>
            ),
          },
          {
            title: t('history.files'),
            width: 130,
            render: (_, r) => (
              <div data-testid="record-files">
                <span>
                  {r.completedFiles}/{r.totalFiles}
                </span>
                {r.failedFiles > 0 ? <Typography.Text type="danger">-{r.failedFiles}</Typography.Text> : null}
                {r.skippedFiles > 0 ? <Typography.Text type="secondary">~{r.skippedFiles}</Typography.Text> : null}
                <div>
                  <Typography.Text type="secondary" className="small-text">
                    {formatBytes(r.uploadedBytes)}
                  </Typography.Text>
                </div>
              </div>
            ),
          },
          {
            title: t('history.duration'),
            width: 100,
            align: 'right',
            render: (_, r) => formatDuration(r.finishedAt - r.startedAt),
          },
          { title: t('history.reported'), width: 92, render: (_, r) => <ReportedCell record={r} /> },
          {
            title: t('history.address'),
            width: 150,
            render: (_, r) =>
              r.sessions.length === 0 ? (
                <AddressText text={storageAddress(r.bucket, r.prefix)} secondary />
              ) : (
                <Tooltip title={t('history.showPaths')}>
                  <Typography.Link onClick={() => toggle(r.id)} data-testid="record-expand">
                    {t('history.sessionCount', { count: r.sessions.length })}
                  </Typography.Link>
                </Tooltip>
              ),
          },
          {
            key: 'menu',
            width: 76,
            align: 'right',
            fixed: 'right',
            render: (_, r) => {
              const busy = Object.values(working).includes(r.id);
              return (
                <Dropdown trigger={['click']} menu={menu(r)} disabled={busy}>
                  <Button size="small" icon={<MoreOutlined />} loading={busy} disabled={busy} data-testid="record-menu" />
                </Dropdown>
              );
            },
          },
        ]}
      />
      <UploadRecordDrawer record={drawerRecord} onClose={() => setDrawerId(null)} />
    </div>
  );
}

function ReportedCell({ record }: { record: UploadRecord }) {
  if (record.sessions.length === 0) return <Typography.Text type="secondary">—</Typography.Text>;
  const ok = reportedCount(record.sessions);
  const all = ok === record.sessions.length;
  const tag = (
    <Tag color={all ? 'success' : 'warning'} data-testid="record-reported">
      {ok}/{record.sessions.length}
    </Tag>
  );
  if (all) return tag;
  const lines = record.sessions.filter((s) => !s.reported).map((s) => `${s.sessionPath}: ${s.reportError ?? ''}`);
  return (
    <Tooltip
      title={
        <div>
          {lines.map((l) => (
            <div key={l}>{l}</div>
          ))}
        </div>
      }
    >
      {tag}
    </Tooltip>
  );
}

function VerifySummary({ report }: { report: VerifyReport }) {
  const { t } = useTranslation();
  const keys = report.examples.map((e) => e.key).join('\n');
  return (
    <div data-testid="verify-summary">
      <Typography.Paragraph>
        {t('history.verifyTosTarget')}: tos://{report.checkedBucket}
        <br />
        <Typography.Text type="secondary">{report.endpoint}</Typography.Text>
      </Typography.Paragraph>
      <Typography.Paragraph>
        <Typography.Text type={verifyHasProblems(report) ? 'danger' : 'success'} data-testid="verify-counts">
          {t('history.verifyTosSummary', {
            found: report.foundFiles,
            total: report.totalFiles,
            missing: report.missingFiles,
            mismatched: report.mismatchedFiles,
            failed: report.checkFailedFiles,
          })}
        </Typography.Text>
      </Typography.Paragraph>
      {report.examples.length > 0 ? (
        <Typography.Paragraph copyable={{ text: keys }} data-testid="verify-examples">
          {t('history.verifyTosExamples', { count: report.examples.length })}
        </Typography.Paragraph>
      ) : null}
    </div>
  );
}
