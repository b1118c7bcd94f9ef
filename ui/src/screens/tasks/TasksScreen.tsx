import { PlusOutlined, ReloadOutlined } from '@ant-design/icons';
import { Alert, App, Button, DatePicker, Input, Space, Table, Tabs, Tag, Tooltip, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import dayjs, { type Dayjs } from 'dayjs';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';

import type { BusinessTask } from '../../api/domain';
import { askFirst } from '../../confirm';
import { showError } from '../../errors';
import { useTaskStore } from '../../stores/tasks';
import { closeTaskQuestion } from '../questions';
import CreateTaskDialog from './CreateTaskDialog';
import { type DateRange, lacksScene, type PersonalTab, progressText, sceneLabel, taskKey, taskPathProblem } from './rules';

const DAY = 'YYYY-MM-DD';
const toRange = (r: DateRange | null): [Dayjs, Dayjs] | null => (r ? [dayjs(r[0]), dayjs(r[1])] : null);
const fromPicker = (v: [Dayjs | null, Dayjs | null] | null): DateRange | null =>
  v && v[0] && v[1] ? [v[0].format(DAY), v[1].format(DAY)] : null;

/** Why a task cannot be used, as a text key; null when it can. */
export function unusableKey(task: BusinessTask): string | null {
  if (lacksScene(task)) return 'tasks.enterprise.missingScene';
  const problem = taskPathProblem(task);
  return problem ? `tasks.pathProblem.${problem}` : null;
}

// Column widths that fit the content area of the window's default size (1280 wide): together
// 970 px on the task tab and 1005 px on the schedule tab, each text of either language whole.
const PERSONAL_WIDTHS = { name: 200, enName: 130, scene: 160, createdAt: 170, progress: 120, actions: 190 };
const SCHEDULE_WIDTHS = { name: 130, enName: 125, scene: 90, outTaskId: 145, scheduleDate: 130, status: 100, progress: 120, actions: 165 };
const sum = (widths: Record<string, number>) => Object.values(widths).reduce((a, b) => a + b, 0);

function NameCell({ task, width }: { task: BusinessTask; width: number }) {
  const { t } = useTranslation();
  const why = unusableKey(task);
  return (
    <Space size={4} wrap>
      <Tooltip title={task.name}>
        <Typography.Text ellipsis style={{ maxWidth: width - 20 }}>
          {task.name}
        </Typography.Text>
      </Tooltip>
      {why ? (
        <Tooltip title={t(why)}>
          <Tag color="warning" data-testid="task-unusable">
            {t('tasks.unusable')}
          </Tag>
        </Tooltip>
      ) : null}
    </Space>
  );
}

export default function TasksScreen() {
  const { t } = useTranslation();
  const { message, modal } = App.useApp();
  const navigate = useNavigate();
  const store = useTaskStore();
  const [tab, setTab] = useState<'personal' | 'enterprise'>('personal');
  const [enterpriseOpened, setEnterpriseOpened] = useState(false);
  const [keyword, setKeyword] = useState('');
  const [creating, setCreating] = useState(false);

  useEffect(() => {
    useTaskStore.getState().loadPersonal(1).catch(showError);
  }, []);

  const openTab = (key: string) => {
    setTab(key as 'personal' | 'enterprise');
    if (key === 'enterprise' && !enterpriseOpened) {
      setEnterpriseOpened(true);
      useTaskStore.getState().loadTodaySchedules().catch(showError);
    }
  };

  const use = (task: BusinessTask) => {
    const why = unusableKey(task);
    if (why) {
      message.error(t(why));
      return;
    }
    store.selectTask(task);
    navigate('/ingestion');
  };

  const accept = async (task: BusinessTask) => {
    if (!task.subTaskId) return;
    if (lacksScene(task)) {
      message.error(t('tasks.enterprise.missingScene'));
      return;
    }
    try {
      await store.acceptSchedule(task.subTaskId, task.workstation);
      message.success(t('tasks.enterprise.accepted'));
    } catch (err) {
      showError(err);
    }
  };

  const close = (task: BusinessTask) => {
    askFirst(modal, {
      ...closeTaskQuestion(t, task),
      onOk: async () => {
        try {
          await useTaskStore.getState().closeTask(task.taskId);
          message.success(t('tasks.personal.closed'));
        } catch (err) {
          showError(err);
        }
      },
    });
  };

  const reloadSchedules = () => {
    const range = store.historyRange;
    (range ? store.loadHistorySchedules(range[0], range[1]) : store.loadTodaySchedules()).catch(showError);
  };

  const timeCell = (v?: string | null) => (v ? dayjs(v).format('YYYY-MM-DD HH:mm:ss') : '-');
  const nameColumn = (width: number) => ({
    title: t('tasks.fields.name'),
    key: 'name',
    width,
    render: (_: unknown, task: BusinessTask) => <NameCell task={task} width={width} />,
  });
  const enNameColumn = (width: number) => ({ title: t('tasks.fields.enName'), dataIndex: 'enName', width, render: (v?: string | null) => v || '-' });
  const progressColumn = (width: number) => ({
    title: t('tasks.fields.progress'),
    key: 'progress',
    width,
    render: (_: unknown, task: BusinessTask) => progressText(task),
  });

  const p = PERSONAL_WIDTHS;
  const personalColumns: ColumnsType<BusinessTask> = [
    nameColumn(p.name),
    enNameColumn(p.enName),
    { title: t('tasks.fields.classification'), key: 'scene', width: p.scene, render: (_, task) => sceneLabel(task) ?? '-' },
    { title: t('tasks.fields.createdAt'), dataIndex: 'createdAt', width: p.createdAt, render: timeCell },
    progressColumn(p.progress),
  ];
  if (store.personalTab === 'active') {
    personalColumns.push({
      title: t('common.actions'),
      key: 'actions',
      width: p.actions,
      align: 'right',
      fixed: 'right',
      render: (_, task) => (
        <Space size={8} className="task-actions">
          <Button size="small" type="link" onClick={() => use(task)} data-testid="task-use">
            {t('tasks.use')}
          </Button>
          <Button size="small" type="link" danger onClick={() => close(task)} data-testid="task-close">
            {t('tasks.personal.close')}
          </Button>
        </Space>
      ),
    });
  }

  const e = SCHEDULE_WIDTHS;
  const enterpriseColumns: ColumnsType<BusinessTask> = [
    nameColumn(e.name),
    enNameColumn(e.enName),
    { title: t('tasks.fields.classification'), key: 'scene', width: e.scene, render: (_, task) => sceneLabel(task) ?? '-' },
    { title: t('tasks.fields.outTaskId'), dataIndex: 'outTaskId', width: e.outTaskId, render: (v?: string | null) => v || '-' },
    { title: t('tasks.fields.scheduleDate'), dataIndex: 'scheduleDate', width: e.scheduleDate, render: (v?: string | null) => v || '-' },
    { title: t('tasks.fields.status'), dataIndex: 'status', width: e.status, render: (v?: string | null) => (v ? <Tag>{v}</Tag> : '-') },
    progressColumn(e.progress),
    {
      title: t('common.actions'),
      key: 'actions',
      width: e.actions,
      align: 'right',
      fixed: 'right',
      render: (_, task) => (
        <Space size={8} className="task-actions">
          <Button size="small" type="link" disabled={lacksScene(task)} onClick={() => void accept(task)} data-testid="schedule-accept">
            {t('tasks.enterprise.accept')}
          </Button>
          <Button size="small" type="link" disabled={lacksScene(task)} onClick={() => use(task)} data-testid="task-use">
            {t('tasks.use')}
          </Button>
        </Space>
      ),
    },
  ];

  const personal = (
    <>
      <Tabs
        size="small"
        activeKey={store.personalTab}
        onChange={(k) => void store.setPersonalTab(k as PersonalTab).catch(showError)}
        items={[
          { key: 'active', label: t('tasks.personal.activeTab') },
          { key: 'closed', label: t('tasks.personal.closedTab') },
        ]}
      />
      <Space wrap size={8} className="tasks-tools">
        <Input.Search
          allowClear
          style={{ width: 240 }}
          placeholder={t('tasks.personal.searchPlaceholder')}
          value={keyword}
          onChange={(e) => setKeyword(e.target.value)}
          onSearch={(v) => void store.loadPersonal(1, v).catch(showError)}
          data-testid="tasks-search"
        />
        <DatePicker.RangePicker
          placeholder={[t('tasks.personal.createdFrom'), t('tasks.personal.createdTo')]}
          value={toRange(store.personalCreatedRange)}
          onChange={(v) => {
            const range = fromPicker(v);
            if (v && !range) return;
            store.loadPersonal(1, undefined, range).catch(showError);
          }}
        />
        <Button icon={<ReloadOutlined />} onClick={() => void store.loadPersonal(store.personal.current).catch(showError)} data-testid="tasks-refresh" />
        {store.personalTab === 'active' ? (
          <Button type="primary" icon={<PlusOutlined />} onClick={() => setCreating(true)} data-testid="task-create">
            {t('tasks.personal.create')}
          </Button>
        ) : null}
      </Space>
      <Typography.Text type="secondary" className="tasks-hint">
        {t('tasks.personal.deviceFilterHint')}
      </Typography.Text>
      {store.personalCreatedRange ? (
        <Typography.Text type="secondary" className="tasks-hint">
          {t('tasks.personal.createdFilterHint')}
        </Typography.Text>
      ) : null}
      <Table<BusinessTask>
        size="small"
        rowKey="taskId"
        data-testid="personal-table"
        loading={store.loadingPersonal}
        columns={personalColumns}
        dataSource={store.personal.items}
        scroll={{ x: sum(PERSONAL_WIDTHS) }}
        pagination={{
          current: store.personal.current,
          pageSize: store.personal.size,
          total: store.personal.total,
          showSizeChanger: false,
          onChange: (page) => void store.loadPersonal(page).catch(showError),
        }}
      />
    </>
  );

  const enterprise = (
    <>
      <Space wrap size={8} className="tasks-tools">
        <Button type={store.historyRange ? 'default' : 'primary'} onClick={() => void store.loadTodaySchedules().catch(showError)} data-testid="schedules-today">
          {t('tasks.enterprise.today')}
        </Button>
        <DatePicker.RangePicker
          value={toRange(store.historyRange)}
          onChange={(v) => {
            const range = fromPicker(v);
            if (range) store.loadHistorySchedules(range[0], range[1]).catch(showError);
          }}
        />
        <Button icon={<ReloadOutlined />} onClick={reloadSchedules} data-testid="schedules-refresh" />
      </Space>
      <Alert type="info" showIcon message={t('tasks.enterprise.scopeNotice')} description={t('tasks.enterprise.scopeDetail')} />
      <Table<BusinessTask>
        size="small"
        rowKey={taskKey}
        data-testid="enterprise-table"
        loading={store.loadingSchedules}
        columns={enterpriseColumns}
        dataSource={store.schedules}
        scroll={{ x: sum(SCHEDULE_WIDTHS) }}
        pagination={false}
      />
    </>
  );

  return (
    <div className="screen" data-testid="tasks-screen">
      <div className="screen-header">
        <Typography.Title level={4}>{t('tasks.title')}</Typography.Title>
      </div>
      <Tabs
        activeKey={tab}
        onChange={openTab}
        items={[
          { key: 'personal', label: t('tasks.personal.tab'), children: personal },
          { key: 'enterprise', label: t('tasks.enterprise.tab'), children: enterprise },
        ]}
      />
      <CreateTaskDialog open={creating} onClose={() => setCreating(false)} />
    </div>
  );
}
