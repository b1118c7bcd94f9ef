import { FolderAddOutlined, ReloadOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, DatePicker, Empty, Space, Tag, Typography } from 'antd';
import dayjs, { type Dayjs } from 'dayjs';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';

import * as api from '../../api/commands';
import type { BusinessTask, LedgerEntry, SubmitResult } from '../../api/domain';
import type { SessionCheck } from '../../api/types';
import { openDialog } from '../../bridge';
import { askFirst } from '../../confirm';
import { showError } from '../../errors';
import { useDeviceStore } from '../../stores/devices';
import { useIngestionStore } from '../../stores/ingestion';
import { useTaskStore } from '../../stores/tasks';
import { useUploadTaskStore } from '../../stores/uploadTasks';
import { showFirstFailure } from '../common';
import QcSessionDrawer from '../qc/QcSessionDrawer';
import { resumeQuestion, submitQuestion, unbindQuestion, unlockQuestion } from '../questions';
import RecordingsTable from './RecordingsTable';
import {
  continueEntries,
  distinctEntries,
  filterByCaptureDate,
  isEligibleFor,
  normalizeLocalPath,
  planUnbind,
  submitReport,
  uniqueRecordings,
  uploadOverview,
} from './rules';
import SubmitResultsDialog from './SubmitResultsDialog';
import UploadOverviewCard from './UploadOverviewCard';

const DAY = 'YYYY-MM-DD';
const taskKeyOf = (task: BusinessTask | null) => (task ? `${task.taskId}\u0000${task.subTaskId ?? ''}` : '');
// The task the selection was made under; kept across visits like the selection itself.
let selectionTask: string | undefined;

export default function IngestionScreen() {
  const { t } = useTranslation();
  const { message, modal } = App.useApp();
  const navigate = useNavigate();
  const task = useTaskStore((s) => s.selectedTask);
  const scans = useIngestionStore((s) => s.scans);
  const selected = useIngestionStore((s) => s.selected);
  const entries = useIngestionStore((s) => s.entries);
  const busy = useIngestionStore((s) => s.busy);
  const stages = useIngestionStore((s) => s.submitStages);
  const devices = useDeviceStore((s) => s.devices);
  const tasks = useUploadTaskStore((s) => s.tasks);
  const [devicesLoaded, setDevicesLoaded] = useState(false);
  const [range, setRange] = useState<[string, string] | null>(null);
  const [prefix, setPrefix] = useState<string | null>(null);
  const [drawer, setDrawer] = useState<SessionCheck | null>(null);

  // Opening: the ledger, the drive list and a rescan of every root already added.
  useEffect(() => {
    const store = useIngestionStore.getState();
    store.loadEntries().catch(showError);
    useDeviceStore
      .getState()
      .loadDevices(true)
      .then(() => setDevicesLoaded(true), showError);
    void showFirstFailure([...store.scans.values()].map((s) => store.scanRoot(s.root, s.label, s.volumeId)));
  }, []);

  // Every listed drive without a scan of the same volume at its mount point is scanned.
  useEffect(() => {
    if (!devicesLoaded) return;
    const store = useIngestionStore.getState();
    const fresh = devices.filter((d) => store.scans.get(d.mountPoint)?.volumeId !== d.volumeId);
    if (fresh.length > 0) void showFirstFailure(fresh.map((d) => store.scanRoot(d.mountPoint, d.name, d.volumeId)));
  }, [devicesLoaded, devices, scans]);

  // The prefix of the chosen task; a change of task clears the selection.
  const taskKey = taskKeyOf(task);
  const taskRef = useRef(task);
  taskRef.current = task;
  useEffect(() => {
    if (selectionTask !== undefined && selectionTask !== taskKey) useIngestionStore.getState().setSelected([]);
    selectionTask = taskKey;
  }, [taskKey]);
  useEffect(() => {
    setPrefix(null);
    if (!task) return;
    api.previewTaskPrefix(task).then(
      (p) => {
        if (taskRef.current === task) setPrefix(p);
      },
      (err) => {
        if (taskRef.current === task) showError(err);
      },
    );
  }, [task]);

  const recordings = useMemo(() => uniqueRecordings(scans), [scans]);
  const shown = useMemo(() => filterByCaptureDate(recordings, range), [recordings, range]);
  const selectedRows = useMemo(() => {
    const keys = new Set([...selected].map(normalizeLocalPath));
    return shown.filter((r) => keys.has(normalizeLocalPath(r.localPath)));
  }, [shown, selected]);
  const eligible = task ? distinctEntries(selectedRows).filter((r) => isEligibleFor(r, task)) : [];
  const continuing = continueEntries(selectedRows, task);
  const unbind = planUnbind(selectedRows, tasks);
  const overview = useMemo(() => uploadOverview(recordings, tasks), [recordings, tasks]);
  const anyScanning = [...scans.values()].some((s) => s.scanning);

  const report = (items: SubmitResult[]) => {
    const r = submitReport(items);
    if (r.kind === 'none') message.warning(t('ingestion.noEligibleSelection'));
    else if (r.kind === 'all') message.success(t('ingestion.submittedAll', { count: r.count }));
    else message.warning(t('ingestion.submittedPartial', { done: r.done, total: r.total }));
  };

  const submit = () => {
    if (!task) return;
    const paths = eligible.map((r) => r.localPath);
    askFirst(modal, {
      ...submitQuestion(t, paths.length),
      onOk: () => {
        useIngestionStore.getState().submitSelected(task, paths).then(report, showError);
      },
    });
  };

  const resume = () => {
    const ids = continuing.map((e) => e.id);
    askFirst(modal, {
      ...resumeQuestion(t, ids.length),
      onOk: () => {
        useIngestionStore.getState().resumeEntries(ids).then(report, showError);
      },
    });
  };

  const unbindSelected = () => {
    const batch = { remove: unbind.removes, unlock: unbind.unlocks };
    askFirst(modal, {
      ...unbindQuestion(t, unbind),
      onOk: () => {
        useIngestionStore
          .getState()
          .unbindEntries(batch)
          .then(({ removed, failures, refreshError }) => {
            if (failures.length === 0) message.success(t('ingestion.batchUnbindDone', { count: removed }));
            else {
              message.warning(t('ingestion.batchUnbindPartial', { count: removed, failed: failures.length }));
              for (const f of failures) showError(f.error);
            }
            if (refreshError !== undefined) showError(refreshError);
          }, showError);
      },
    });
  };

  const unlock = (entry: LedgerEntry) => {
    askFirst(modal, {
      ...unlockQuestion(t, entry),
      onOk: () => {
        useIngestionStore
          .getState()
          .unbindEntries({ remove: [], unlock: [entry] })
          .then(({ failures, refreshError }) => {
            if (failures.length > 0) for (const f of failures) showError(f.error);
            else message.success(t('ingestion.unlocked'));
            if (refreshError !== undefined) showError(refreshError);
          }, showError);
      },
    });
  };

  const addFolder = async () => {
    let chosen: unknown;
    try {
      chosen = await openDialog({ directory: true, multiple: false });
    } catch (err) {
      showError(err);
      return;
    }
    if (typeof chosen !== 'string' || chosen === '') return;
    useIngestionStore.getState().scanRoot(chosen, chosen).catch(showError);
  };

  const refresh = () => {
    const store = useIngestionStore.getState();
    void showFirstFailure([...store.scans.values()].map((s) => store.scanRoot(s.root, s.label, s.volumeId)));
  };

  const pickerValue: [Dayjs, Dayjs] | null = range ? [dayjs(range[0]), dayjs(range[1])] : null;

  return (
    <div className="screen" data-testid="ingestion-screen">
      <div className="screen-header">
        <Typography.Title level={4}>{t('ingestion.title')}</Typography.Title>
        <Space size={8}>
          <Button icon={<FolderAddOutlined />} onClick={() => void addFolder()} data-testid="ingestion-add-folder">
            {t('ingestion.addFolder')}
          </Button>
          <Button
            icon={<ReloadOutlined />}
            loading={anyScanning}
            disabled={scans.size === 0}
            onClick={refresh}
            data-testid="ingestion-refresh"
          >
            {t('common.refresh')}
          </Button>
        </Space>
      </div>

      {task ? (
        <Card size="small" data-testid="ingestion-task">
          {/* Each fact keeps its value on one line and moves to the next line as a whole when
              the card is narrow; a value wider than the card is cut with an ellipsis. */}
          <div className="task-facts">
            <TaskFact label={t('ingestion.fields.task')}>
              <Typography.Text strong data-testid="ingestion-task-name" className="task-fact-text" title={task.name}>
                {task.name}
              </Typography.Text>
              <Tag>{t(`tasks.source.${task.source}`)}</Tag>
            </TaskFact>
            <TaskFact label={t('tasks.fields.outTaskId')}>
              <span className="task-fact-text" title={task.outTaskId || undefined}>
                {task.outTaskId || '-'}
              </span>
            </TaskFact>
            <TaskFact label={t('ingestion.fields.prefix')}>
              {prefix ? (
                <Typography.Text code data-testid="ingestion-prefix" className="task-fact-text" title={prefix}>
                  {prefix}
                </Typography.Text>
              ) : (
                '-'
              )}
            </TaskFact>
          </div>
          <Button type="link" size="small" onClick={() => navigate('/tasks')}>
            {t('ingestion.changeTask')}
          </Button>
        </Card>
      ) : (
        <Alert
          type="warning"
          showIcon
          data-testid="ingestion-no-task"
          message={t('ingestion.noTask')}
          description={t('ingestion.noTaskDetail')}
          action={
            <Button size="small" onClick={() => navigate('/tasks')}>
              {t('ingestion.chooseTask')}
            </Button>
          }
        />
      )}

      {recordings.length === 0 ? (
        <Empty description={t('ingestion.empty')} data-testid="ingestion-empty" />
      ) : (
        <>
          <Space size={8} wrap>
            <DatePicker.RangePicker
              placeholder={[t('ingestion.collectAtFrom'), t('ingestion.collectAtTo')]}
              value={pickerValue}
              onChange={(v) => {
                setRange(v && v[0] && v[1] ? [v[0].format(DAY), v[1].format(DAY)] : null);
                useIngestionStore.getState().setSelected([]);
              }}
            />
            {range ? (
              <Typography.Text type="secondary" data-testid="ingestion-filter-hint">
                {t('ingestion.collectAtFilterHint', { shown: shown.length, total: recordings.length })}
              </Typography.Text>
            ) : null}
          </Space>
          {shown.length === 0 ? (
            <Empty description={t('ingestion.noneInRange')} />
          ) : (
            <>
              <Space size={8} wrap>
                {selectedRows.length > 0 ? (
                  <Typography.Text data-testid="ingestion-selected">
                    {t('ingestion.selectedCount', { count: selectedRows.length })}
                  </Typography.Text>
                ) : null}
                <Button
                  type="primary"
                  loading={busy}
                  disabled={!task || eligible.length === 0 || busy}
                  onClick={submit}
                  data-testid="ingestion-submit"
                >
                  {t('ingestion.submit', { count: eligible.length })}
                </Button>
                <Button
                  danger
                  disabled={unbind.removes.length + unbind.unlocks.length === 0 || busy}
                  onClick={unbindSelected}
                  data-testid="ingestion-unbind"
                >
                  {t('ingestion.batchUnbind', { count: unbind.removes.length + unbind.unlocks.length })}
                </Button>
                <Typography.Text type="secondary">{t('ingestion.submitHint')}</Typography.Text>
              </Space>
              {continuing.length > 0 ? (
                <Space size={8} wrap>
                  <Button disabled={busy} onClick={resume} data-testid="ingestion-resume">
                    {t('ingestion.resume', { count: continuing.length })}
                  </Button>
                  <Typography.Text type="secondary">{t('ingestion.resumeHint')}</Typography.Text>
                </Space>
              ) : null}
              <UploadOverviewCard overview={overview} />
              <RecordingsTable rows={shown} tasks={tasks} stages={stages} onDetail={setDrawer} onUnlock={unlock} />
            </>
          )}
        </>
      )}

      <SubmitResultsDialog />
      <QcSessionDrawer check={drawer} onClose={() => setDrawer(null)} />
      {entries.length > 0 ? (
        <Card size="small" title={t('ingestion.ledger')} data-testid="ingestion-ledger">
          <Typography.Text type="secondary">{t('ingestion.ledgerHint', { count: entries.length })}</Typography.Text>
        </Card>
      ) : null}
    </div>
  );
}

function TaskFact({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="task-fact">
      <Typography.Text type="secondary" className="task-fact-label">
        {label}
      </Typography.Text>
      {children}
    </div>
  );
}
