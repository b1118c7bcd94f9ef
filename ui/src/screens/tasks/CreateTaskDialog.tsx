import { App, Alert, Button, Form, Input, InputNumber, Modal, Select, Space, Typography } from 'antd';
import type { InputRef } from 'antd';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import * as api from '../../api/commands';
import type { CreateOptions } from '../../api/domain';
import { showError } from '../../errors';
import { useTaskStore } from '../../stores/tasks';
import {
  DEVICE_MODEL,
  isBlank,
  isDuplicateNumber,
  isValidCount,
  isValidEnName,
  NAME_MAX,
  projectLabel,
  sceneOptionLabel,
  submitsOnEnter,
} from './rules';

interface Values {
  name: string;
  enName: string;
  sceneType: string;
  projectId: string;
  deviceModel: string;
  dataCount?: number | null;
}

export default function CreateTaskDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const [form] = Form.useForm<Values>();
  const sceneOptions = useTaskStore((s) => s.sceneOptions);
  const [outTaskId, setOutTaskId] = useState<string | null>(null);
  const [options, setOptions] = useState<CreateOptions | null>(null);
  const [loadingOptions, setLoadingOptions] = useState(false);
  const [translating, setTranslating] = useState(false);
  const [saving, setSaving] = useState(false);
  // Answers for an earlier opening of the dialog are dropped.
  const opening = useRef(0);
  const nameField = useRef<InputRef>(null);

  const fetchNumber = (which: number) =>
    api.newOutTaskId().then((id) => {
      if (opening.current === which) setOutTaskId(id);
    }, showError);

  useEffect(() => {
    if (!open) return;
    const which = ++opening.current;
    if (useTaskStore.getState().sceneOptions.length === 0) useTaskStore.getState().loadSceneOptions().catch(showError);
    void fetchNumber(which);
    setLoadingOptions(true);
    api
      .listPersonalCreateOptions()
      .then((got) => {
        if (opening.current !== which) return;
        setOptions(got);
        if (got.projects.length === 1) form.setFieldValue('projectId', got.projects[0].id);
        form.setFieldValue('deviceModel', DEVICE_MODEL.code);
      }, showError)
      .finally(() => {
        if (opening.current === which) setLoadingOptions(false);
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const close = () => {
    opening.current += 1;
    form.resetFields();
    setOutTaskId(null);
    setOptions(null);
    onClose();
  };

  const noProject = options !== null && options.projects.length === 0;

  const translate = async () => {
    const name = (form.getFieldValue('name') ?? '').trim();
    if (!name) return;
    setTranslating(true);
    try {
      const english = await api.translateTaskName(name);
      if (!english) message.warning(t('tasks.personal.translateEmpty'));
      else form.setFieldValue('enName', english);
    } catch (err) {
      showError(err);
    } finally {
      setTranslating(false);
    }
  };

  const confirm = async () => {
    let values: Values;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    if (!outTaskId) return;
    setSaving(true);
    try {
      const outcome = await useTaskStore.getState().createPersonalTask({
        name: values.name.trim(),
        enName: values.enName.trim(),
        sceneType: values.sceneType,
        projectId: values.projectId,
        collectionDevices: [values.deviceModel],
        dataCount: values.dataCount ?? null,
        outTaskId,
      });
      // The task exists: report it as created even when the list could not be read again.
      message.success(t('tasks.personal.created'));
      useTaskStore.getState().selectTask(outcome.task);
      close();
      if (outcome.reloadError !== undefined) showError(outcome.reloadError);
    } catch (err) {
      if (isDuplicateNumber(err)) {
        setOutTaskId(null);
        void fetchNumber(opening.current);
      }
      showError(err);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open={open}
      title={t('tasks.personal.create')}
      okText={t('common.confirm')}
      cancelText={t('common.cancel')}
      onOk={() => void confirm()}
      onCancel={close}
      confirmLoading={saving}
      afterOpenChange={(shown) => {
        if (shown) nameField.current?.focus();
      }}
      okButtonProps={{ disabled: noProject, 'data-testid': 'create-task-confirm' } as never}
      destroyOnHidden
      maskClosable={false}
    >
      {noProject ? (
        <Alert
          type="warning"
          showIcon
          style={{ marginBottom: 16 }}
          data-testid="create-task-no-project"
          message={options.accountType === 'trial' ? t('tasks.personal.noProjectTrial') : t('tasks.personal.noProject')}
        />
      ) : null}
      <Form
        form={form}
        layout="vertical"
        preserve={false}
        data-testid="create-task-form"
        onKeyDown={(e) => {
          if (!submitsOnEnter(e.key, e.target as Element, e.nativeEvent.isComposing)) return;
          e.preventDefault();
          if (!saving && !noProject) void confirm();
        }}
      >
        <Form.Item
          name="name"
          label={t('tasks.fields.name')}
          rules={[{ required: true, whitespace: true, message: t('tasks.personal.nameRequired') }]}
        >
          <Input maxLength={NAME_MAX} id="create-task-name" ref={nameField} />
        </Form.Item>
        <Form.Item
          label={t('tasks.fields.enName')}
          required
          extra={t('tasks.personal.enNameHint')}
        >
          <Space.Compact style={{ width: '100%' }}>
            <Form.Item
              name="enName"
              noStyle
              rules={[
                { required: true, whitespace: true, message: t('tasks.personal.enNameRequired') },
                {
                  validator: (_, v: string | undefined) =>
                    isBlank(v) || isValidEnName(v) ? Promise.resolve() : Promise.reject(new Error(t('tasks.personal.enNameInvalid'))),
                },
              ]}
            >
              <Input maxLength={NAME_MAX} placeholder={t('tasks.personal.enNamePlaceholder')} id="create-task-en-name" />
            </Form.Item>
            <Button loading={translating} onClick={() => void translate()} data-testid="create-task-translate">
              {t('tasks.personal.translate')}
            </Button>
          </Space.Compact>
        </Form.Item>
        <Form.Item
          name="sceneType"
          label={t('tasks.fields.scene')}
          rules={[{ required: true, message: t('tasks.personal.sceneRequired') }]}
        >
          <Select
            showSearch
            id="create-task-scene"
            placeholder={t('tasks.personal.scenePlaceholder')}
            optionFilterProp="label"
            filterOption={(input, option) => String(option?.label ?? '').toLowerCase().includes(input.toLowerCase())}
            options={sceneOptions.map((o) => ({ value: o.value, label: sceneOptionLabel(o) }))}
          />
        </Form.Item>
        <Form.Item
          name="projectId"
          label={t('tasks.fields.project')}
          extra={t('tasks.personal.projectHint')}
          rules={[{ required: true, message: t('tasks.personal.projectRequired') }]}
        >
          <Select
            showSearch
            id="create-task-project"
            disabled={noProject}
            loading={loadingOptions}
            placeholder={t('tasks.personal.projectPlaceholder')}
            filterOption={(input, option) => String(option?.label ?? '').toLowerCase().includes(input.toLowerCase())}
            options={(options?.projects ?? []).map((p) => ({ value: p.id, label: projectLabel(p) }))}
          />
        </Form.Item>
        <Form.Item
          name="deviceModel"
          label={t('tasks.fields.deviceModel')}
          extra={t('tasks.personal.deviceModelHint')}
          rules={[{ required: true, message: t('tasks.personal.deviceModelRequired') }]}
        >
          <Select
            disabled={noProject}
            placeholder={t('tasks.personal.deviceModelPlaceholder')}
            options={[{ value: DEVICE_MODEL.code, label: DEVICE_MODEL.name }]}
          />
        </Form.Item>
        <Form.Item
          name="dataCount"
          label={t('tasks.fields.dataCount')}
          rules={[
            {
              validator: (_, v: unknown) =>
                isValidCount(v) ? Promise.resolve() : Promise.reject(new Error(t('tasks.personal.dataCountInvalid'))),
            },
          ]}
        >
          <InputNumber
            min={1}
            max={Number.MAX_SAFE_INTEGER}
            precision={0}
            style={{ width: '100%' }}
            placeholder={t('tasks.personal.noLimit')}
            id="create-task-count"
          />
        </Form.Item>
      </Form>
      {outTaskId ? (
        <Typography.Text type="secondary" data-testid="create-task-number">
          {t('tasks.fields.outTaskId')}: {outTaskId}
        </Typography.Text>
      ) : null}
    </Modal>
  );
}
