import { App, Button, Card, Form, InputNumber, Radio, Select, Space, Typography } from 'antd';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import * as api from '../../api/commands';
import type { UploadConfig } from '../../api/types';
import { getAppVersion, getOsPlatform, getOsVersion, saveDialog } from '../../bridge';
import { showError } from '../../errors';
import { changeLanguage, LANGUAGES, type Language } from '../../i18n';
import { updateCheckFailureText, useUpdateStore } from '../../stores/update';
import { type Theme, useSettingsStore } from '../../stores/settings';
import {
  concurrencyValue,
  createSaver,
  exportedPath,
  LOG_FILTERS,
  MAX_CONCURRENT_TASKS,
  MIN_CONCURRENT_TASKS,
  runtimeLogFileName,
} from './settingsLogic';
import UpdateConfirmDialog from './UpdateConfirmDialog';

const LABEL = { style: { width: 180 } };

export default function SettingsScreen() {
  const { t, i18n } = useTranslation();
  const { message } = App.useApp();
  const theme = useSettingsStore((s) => s.theme);
  const setTheme = useSettingsStore((s) => s.setTheme);
  const [config, setConfig] = useState<UploadConfig | null>(null);
  const [draft, setDraft] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);
  const [version, setVersion] = useState('');
  const [platform, setPlatform] = useState('');
  const [exporting, setExporting] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const available = useUpdateStore((s) => s.available);
  const checking = useUpdateStore((s) => s.checking);
  const phase = useUpdateStore((s) => s.phase);
  const live = useRef(true);

  const saver = useMemo(
    () =>
      createSaver<UploadConfig>(api.setUploadConfig, showError, (busy) => {
        if (live.current) setSaving(busy);
      }),
    [],
  );

  useEffect(() => {
    live.current = true;
    getAppVersion().then((v) => live.current && setVersion(String(v ?? '')), () => {});
    Promise.all([getOsPlatform(), getOsVersion()]).then(
      ([name, ver]) => live.current && setPlatform(`${name} ${ver}`),
      () => {},
    );
    api.getUploadConfig().then((c) => {
      if (!live.current) return;
      setConfig(c);
      setDraft(c.max_concurrent_tasks);
    }, showError);
    return () => {
      live.current = false;
    };
  }, []);

  // The field stays editable while saves run; a value is sent when it is committed (blur, Enter,
  // the step arrows), never on each keystroke.
  const commit = (input: unknown) => {
    if (!config) return;
    const value = concurrencyValue(input);
    if (value === null) {
      setDraft(config.max_concurrent_tasks);
      return;
    }
    setDraft(value);
    if (value === config.max_concurrent_tasks) return;
    const next = { ...config, max_concurrent_tasks: value };
    setConfig(next);
    void saver.save(next);
  };

  const exportLogs = async () => {
    setExporting(true);
    try {
      const path = await saveDialog({ defaultPath: runtimeLogFileName(), filters: LOG_FILTERS });
      if (!path) return;
      const written = await api.exportRuntimeLogs(path);
      message.success(t('settings.logs.exported', { path: exportedPath(written, path) }));
    } catch (err) {
      showError(err);
    } finally {
      if (live.current) setExporting(false);
    }
  };

  const checkForUpdate = async () => {
    try {
      const result = await useUpdateStore.getState().checkForUpdate();
      if (useUpdateStore.getState().available) message.info(t('settings.about.available', { version: result.latestVersion }));
      else message.success(t('settings.about.upToDate'));
    } catch (err) {
      // Sent without the operator's token: a refusal says nothing about the session.
      message.error(updateCheckFailureText(err));
    }
  };

  const installing = phase === 'downloading' || phase === 'installing';

  return (
    <div className="screen settings-screen" data-testid="settings-screen">
      <Card title={t('settings.title')} size="small">
        <Form colon={false} labelCol={LABEL} labelAlign="left">
          <Form.Item label={t('settings.language')}>
            <Select<Language>
              style={{ width: 200 }}
              value={i18n.language as Language}
              options={LANGUAGES.map((l) => ({ value: l.code, label: l.label }))}
              onChange={(v) => void changeLanguage(v)}
              data-testid="settings-language"
            />
          </Form.Item>
          <Form.Item label={t('settings.theme')}>
            <Radio.Group
              optionType="button"
              value={theme}
              onChange={(e) => setTheme(e.target.value as Theme)}
              data-testid="settings-theme"
              options={[
                { value: 'light', label: t('settings.themeLight') },
                { value: 'dark', label: t('settings.themeDark') },
                { value: 'system', label: t('settings.themeSystem') },
              ]}
            />
          </Form.Item>
        </Form>
      </Card>
      <Card title={t('settings.upload.title')} size="small">
        <Form colon={false} labelCol={LABEL} labelAlign="left">
          <Form.Item label={t('settings.upload.maxConcurrentTasks')} extra={t('settings.upload.maxConcurrentTasksHint')}>
            <InputNumber<number>
              id="max-concurrent-tasks"
              min={MIN_CONCURRENT_TASKS}
              max={MAX_CONCURRENT_TASKS}
              precision={0}
              disabled={!config}
              value={draft}
              onChange={(v) => setDraft(v)}
              onBlur={(e) => commit(e.target.value)}
              onPressEnter={(e) => commit((e.target as HTMLInputElement).value)}
              onStep={(v) => commit(v)}
              suffix={saving ? <Typography.Text type="secondary">…</Typography.Text> : undefined}
              data-testid="settings-concurrency"
            />
          </Form.Item>
        </Form>
      </Card>
      <Card title={t('settings.logs.title')} size="small">
        <Space direction="vertical">
          <Typography.Text type="secondary">{t('settings.logs.hint')}</Typography.Text>
          <Button loading={exporting} onClick={() => void exportLogs()} data-testid="settings-export-logs">
            {t('settings.logs.export')}
          </Button>
        </Space>
      </Card>
      <Card title={t('settings.about.title')} size="small">
        <Form colon={false} labelCol={LABEL} labelAlign="left">
          <Form.Item label={t('settings.about.version')}>
            <span data-testid="settings-version">{version}</span>
          </Form.Item>
          <Form.Item label={t('settings.about.platform')}>
            <span data-testid="settings-platform">{platform}</span>
          </Form.Item>
          <Form.Item label={t('settings.about.update')}>
            <Space direction="vertical">
              <Button loading={checking} onClick={() => void checkForUpdate()} data-testid="settings-check-update">
                {t('settings.about.checkUpdate')}
              </Button>
              {available ? (
                <>
                  <Typography.Text type="warning" data-testid="settings-update-available">
                    {t('settings.about.available', { version: available.latestVersion })}
                  </Typography.Text>
                  <Button type="primary" loading={installing} onClick={() => setConfirming(true)} data-testid="settings-update-now">
                    {t('settings.about.installNow')}
                  </Button>
                </>
              ) : null}
            </Space>
          </Form.Item>
        </Form>
      </Card>
      <UpdateConfirmDialog
        open={confirming}
        release={available}
        onCancel={() => setConfirming(false)}
        onConfirm={() => {
          setConfirming(false);
          void useUpdateStore.getState().install();
        }}
      />
    </div>
  );
}
