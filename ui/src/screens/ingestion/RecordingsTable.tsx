import { Button, Space, Table, Tag, Tooltip, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import dayjs from 'dayjs';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { LedgerEntry, ScannedRecording, SubmitStage } from '../../api/domain';
import type { SessionCheck } from '../../api/types';
import { formatBytes, formatDuration } from '../../format';
import { useIngestionStore } from '../../stores/ingestion';
import { scrollParent } from '../uploads/nearView';
import { canUnlock, isCheckable, isSelectable, type LiveTasks, rowsHeight, shownDiagnostics } from './rules';
import StateCell from './StateCell';

interface Props {
  rows: ScannedRecording[];
  tasks: LiveTasks;
  stages: Map<string, SubmitStage>;
  onDetail(check: SessionCheck): void;
  onUnlock(entry: LedgerEntry): void;
}

function useWindowHeight() {
  const [height, setHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return height;
}

/** Where the element's top is with its scrolling area scrolled to the start. */
function useTopInPage<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  const [top, setTop] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const scroller = scrollParent(el);
    const next = Math.round(el.getBoundingClientRect().top + (scroller?.scrollTop ?? 0));
    if (Math.abs(next - top) > 1) setTop(next);
  });
  return [ref, top] as const;
}

export default function RecordingsTable({ rows, tasks, stages, onDetail, onUnlock }: Props) {
  const { t } = useTranslation();
  const selected = useIngestionStore((s) => s.selected);
  const busy = useIngestionStore((s) => s.busy);
  const height = useWindowHeight();
  const [wrapper, top] = useTopInPage<HTMLDivElement>();

  const columns: ColumnsType<ScannedRecording> = [
    {
      title: t('ingestion.fields.recording'),
      key: 'recording',
      width: 260,
      render: (_, r) => (
        <div data-testid="row-recording">
          <Typography.Text strong>{r.name}</Typography.Text>
          <Typography.Text type="secondary" className="small-block">
            {r.localPath}
          </Typography.Text>
          {shownDiagnostics(r).map((d, i) => (
            <Typography.Text key={i} type="warning" className="small-block">
              {d}
            </Typography.Text>
          ))}
        </div>
      ),
    },
    {
      title: t('ingestion.fields.device'),
      key: 'device',
      width: 130,
      render: (_, r) =>
        r.deviceSn ? (
          <Tooltip title={t(`ingestion.source.${r.deviceSn.source}`)}>
            <span>{r.deviceSn.value}</span>
          </Tooltip>
        ) : (
          '-'
        ),
    },
    {
      title: t('ingestion.fields.collectAt'),
      key: 'collectAt',
      width: 160,
      render: (_, r) => (r.collectAt ? dayjs(r.collectAt.value).format('YYYY-MM-DD HH:mm:ss') : '-'),
    },
    { title: t('ingestion.fields.parts'), key: 'parts', width: 80, render: (_, r) => r.parts.length },
    {
      title: t('ingestion.fields.duration'),
      key: 'duration',
      width: 90,
      render: (_, r) => formatDuration(r.durationSeconds?.value),
    },
    { title: t('ingestion.fields.size'), key: 'size', width: 110, render: (_, r) => formatBytes(r.totalBytes) },
    {
      title: t('ingestion.fields.boundTask'),
      key: 'task',
      width: 250,
      render: (_, r) => {
        const e = r.entry;
        if (!e) return '-';
        return (
          <div data-testid="row-task">
            <Space size={4}>
              <Typography.Text strong>{e.taskName}</Typography.Text>
              <Tag>{t(`tasks.source.${e.taskSource}`)}</Tag>
            </Space>
            <Typography.Text type="secondary" className="small-block">
              {t('ingestion.boundTaskId', { id: e.taskId })}
            </Typography.Text>
            {e.outTaskId && e.outTaskId !== e.taskId ? (
              <Typography.Text type="secondary" className="small-block">
                {t('tasks.fields.outTaskId')}: {e.outTaskId}
              </Typography.Text>
            ) : null}
            {e.subTaskId ? (
              <Typography.Text type="secondary" className="small-block">
                {t('ingestion.boundScheduleId', { id: e.subTaskId })}
              </Typography.Text>
            ) : null}
            {e.workstation ? (
              <Typography.Text type="secondary" className="small-block">
                {t('tasks.fields.workstation')}: {e.workstation}
              </Typography.Text>
            ) : null}
          </div>
        );
      },
    },
    {
      title: t('ingestion.fields.state'),
      key: 'state',
      width: 150,
      fixed: 'right',
      render: (_, r) => <StateCell rec={r} stage={stages.get(r.name)} tasks={tasks} />,
    },
    {
      title: t('common.actions'),
      key: 'actions',
      width: 140,
      fixed: 'right',
      render: (_, r) => {
        const e = r.entry;
        const check = e?.qcCheck;
        // Unlock only where it may run: never while a registration, an upload or a batch is live.
        const unlockable = e !== undefined && e !== null && canUnlock(e, tasks, busy);
        if (!check && !unlockable) return '-';
        return (
          <Space size={4}>
            {check ? (
              <Button type="link" size="small" onClick={() => onDetail(check)} data-testid="row-detail">
                {t('qc.detail')}
              </Button>
            ) : null}
            {unlockable ? (
              <Button type="link" size="small" danger onClick={() => onUnlock(e)} data-testid="row-unlock">
                {t('ingestion.unlock')}
              </Button>
            ) : null}
          </Space>
        );
      },
    },
  ];

  const keys = rows.filter((r) => selected.has(r.localPath)).map((r) => r.localPath);

  return (
    <div ref={wrapper}>
      <Table<ScannedRecording>
        size="small"
        virtual
        rowKey="localPath"
        data-testid="recordings-table"
        columns={columns}
        dataSource={rows}
        pagination={false}
        scroll={{ x: 1830, y: rowsHeight(height, top) }}
        // The header stays at the top once the table is scrolled to; the sideways bar keeps its
        // own room under the rows (held at the window's edge it would lie over them).
        sticky
        rowSelection={{
          columnWidth: 48,
          selectedRowKeys: keys,
          getCheckboxProps: (r) => ({ disabled: !isCheckable(r) }),
          onChange: (next) => useIngestionStore.getState().setSelected(next.map(String)),
          selections: [
            {
              key: 'bindable',
              text: t('ingestion.selectBindable'),
              onSelect: () =>
                useIngestionStore.getState().setSelected(rows.filter(isSelectable).map((r) => r.localPath)),
            },
          ],
        }}
      />
    </div>
  );
}
