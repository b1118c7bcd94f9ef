import { PlusOutlined, ReloadOutlined } from '@ant-design/icons';
import { Alert, App, Button, DatePicker, Input, Space, Table, Tabs, Tag, Tooltip, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import dayjs, { type Dayjs } from 'dayjs';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';

import type { BusinessTask } from '../../api/domain';
import { showError } from '../../errors';
import { useTaskStore } from '../../stores/tasks';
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

function NameCell({ task }: { task: BusinessTask }) {
  const { t } = useTranslation();
  const why = unusableKey(task);
  return (
    <Space size={4}>
      <Tooltip title={task.name}>
        <Typography.Text ellipsis style={{ maxWidth: 200 }}>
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
    modal.confirm({
      title: t('tasks.personal.closeConfirmTitle'),
      content: t('tasks.personal.closeConfirmContent', { name: task.name }),
      okText: t('tasks.personal.close'),
      okButtonProps: { danger: true },
      cancelText: t('common.cancel'),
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
  const nameColumn = { title: t('tasks.fields.name'), key: 'name', width: 220, render: (_: unknown, task: BusinessTask) => <NameCell task={task} /> };
  const enNameColumn = { title: t('tasks.fields.enName'), dataIndex: 'enName', width: 160, render: (v?: string | null) => v || '-' };
  const progressColumn = { title: t('tasks.fields.progress'), key: 'progress', width: 120, render: (_: unknown, task: BusinessTask) => progressText(task) };

  const personalColumns: ColumnsType<BusinessTask> = [
    nameColumn,
    enNameColumn,
    { title: t('tasks.fields.classification'), key: 'scene', width: 240, render: (_, task) => sceneLabel(task) ?? '-' },
    { title: t('tasks.fields.createdAt'), dataIndex: 'createdAt', width: 170, render: timeCell },
    progressColumn,
  ];
  if (store.personalTab === 'active') {
    personalColumns.push({
      title: t('common.actions'),
      key: 'actions',
      width: 190,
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

  const enterpriseColumns: ColumnsType<BusinessTask> = [
    nameColumn,
    enNameColumn,
    { title: t('tasks.fields.classification'), key: 'scene', width: 200, render: (_, task) => sceneLabel(task) ?? '-' },
    { title: t('tasks.fields.outTaskId'), dataIndex: 'outTaskId', width: 180, render: (v?: string | null) => v || '-' },
    { title: t('tasks.fields.scheduleDate'), dataIndex: 'scheduleDate', width: 120, render: (v?: string | null) => v || '-' },
    { title: t('tasks.fields.status'), dataIndex: 'status', width: 110, render: (v?: string | null) => (v ? <Tag>{v}</Tag> : '-') },
    progressColumn,
    {
      title: t('common.actions'),
      key: 'actions',
      width: 180,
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
        scroll={{ x: 1100 }}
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
        scroll={{ x: 1290 }}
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
