import { ClearOutlined, DownloadOutlined, ReloadOutlined, UploadOutlined } from '@ant-design/icons';
import { App, Button, Card, Col, Empty, Row, Space, Spin, Statistic, theme, Typography } from 'antd';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';

import * as api from '../api/commands';
import type { QcRecord } from '../api/types';
import { openDialog, saveDialog } from '../bridge';
import { askFirst } from '../confirm';
import { showError } from '../errors';
import BarList from './qc/BarList';
import {
  chartColours,
  exportFileName,
  failureBars,
  hasTrend,
  summarize,
  trend,
  TREND_DAYS,
  warningBars,
} from './qc/stats';
import { clearQcQuestion } from './questions';
import TrendChart from './qc/TrendChart';

type Busy = 'refresh' | 'import' | 'export' | 'clear' | null;
const JSON_FILTER = [{ name: 'JSON', extensions: ['json'] }];

export default function QcStatsScreen() {
  const { t } = useTranslation();
  const { message, modal } = App.useApp();
  const { token } = theme.useToken();
  const [records, setRecords] = useState<QcRecord[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);

  const load = useCallback(async () => {
    setBusy('refresh');
    try {
      setRecords(await api.listQualityChecks());
    } catch (err) {
      showError(err);
    } finally {
      setBusy(null);
      setLoaded(true);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const colours = useMemo(
    () =>
      chartColours({
        colorBgContainer: token.colorBgContainer,
        colorText: token.colorText,
        colorTextSecondary: token.colorTextSecondary,
        colorBorderSecondary: token.colorBorderSecondary,
      }),
    [token.colorBgContainer, token.colorText, token.colorTextSecondary, token.colorBorderSecondary],
  );
  const summary = useMemo(() => summarize(records), [records]);
  const failures = useMemo(() => failureBars(records), [records]);
  const warnings = useMemo(() => warningBars(records), [records]);
  const days = useMemo(() => trend(records), [records]);

  const exportHistory = async () => {
    if (records.length === 0) {
      message.warning(t('qcStats.exportEmpty'));
      return;
    }
    setBusy('export');
    try {
      const path = await saveDialog({ defaultPath: exportFileName(), filters: JSON_FILTER });
      if (!path) return;
      const written = await api.exportQualityReport(path);
      message.success(t('qcStats.exported', { path: written }));
    } catch (err) {
      showError(err);
    } finally {
      setBusy(null);
    }
  };

  const importHistory = async () => {
    setBusy('import');
    try {
      const path = await openDialog({ multiple: false, directory: false, filters: JSON_FILTER });
      if (!path || Array.isArray(path)) return;
      const count = await api.importQualityReport(path);
      message.success(t('qcStats.imported', { count }));
    } catch (err) {
      showError(err);
      return;
    } finally {
      setBusy(null);
    }
    await load();
  };

  const clearHistory = () => {
    askFirst(modal, {
      ...clearQcQuestion(t),
      onOk: async () => {
        setBusy('clear');
        try {
          await api.clearQualityChecks();
          setRecords([]);
          message.success(t('qcStats.cleared'));
        } catch (err) {
          showError(err);
        } finally {
          setBusy(null);
        }
      },
    });
  };

  const empty = records.length === 0;
  const figure = (title: string, value: number | string, colour?: string, testId?: string) => (
    <Col xs={12} lg={8}>
      <Card size="small">
        <Statistic title={title} value={value} valueStyle={colour ? { color: colour } : undefined} data-testid={testId} />
      </Card>
    </Col>
  );

  return (
    <div className="screen" data-testid="qc-stats">
      <div className="screen-header">
        <div>
          <Typography.Title level={4}>{t('qcStats.title')}</Typography.Title>
          <Typography.Text type="secondary">{t('qcStats.subtitle')}</Typography.Text>
        </div>
        <Space wrap>
          <Button icon={<ReloadOutlined />} loading={busy === 'refresh'} onClick={() => void load()} data-testid="qc-refresh">
            {t('common.refresh')}
          </Button>
          <Button icon={<UploadOutlined />} loading={busy === 'import'} onClick={() => void importHistory()} data-testid="qc-import">
            {t('qcStats.import')}
          </Button>
          <Button
            icon={<DownloadOutlined />}
            disabled={empty}
            loading={busy === 'export'}
            onClick={() => void exportHistory()}
            data-testid="qc-export"
          >
            {t('qcStats.export')}
          </Button>
          <Button
            danger
            icon={<ClearOutlined />}
            disabled={empty}
            loading={busy === 'clear'}
            onClick={clearHistory}
            data-testid="qc-clear"
          >
            {t('qcStats.clear')}
          </Button>
        </Space>
      </div>
      {!loaded ? (
        <div className="screen-empty">
          <Spin />
        </div>
      ) : empty ? (
        <Empty className="screen-empty" description={t('qcStats.empty')} data-testid="qc-empty" />
      ) : (
        <>
          <Row gutter={[16, 16]}>
            {figure(t('qcStats.sessionsChecked'), summary.sessions, undefined, 'qc-sessions')}
            {figure(t('qcStats.partsChecked'), summary.parts, undefined, 'qc-parts')}
            {figure(t('qcStats.passRate'), `${summary.passRate.toFixed(1)}%`, colours.good, 'qc-pass-rate')}
            {figure(t('qcStats.failedParts'), summary.failedParts, summary.failedParts > 0 ? colours.critical : undefined, 'qc-failed')}
            {figure(t('qcStats.warnedParts'), summary.warnedParts, summary.warnedParts > 0 ? colours.warning : undefined, 'qc-warned')}
            {figure(
              t('qcStats.sessionsWithError'),
              summary.sessionsWithError,
              summary.sessionsWithError > 0 ? colours.critical : undefined,
              'qc-errors',
            )}
          </Row>
          <Row gutter={[16, 16]}>
            <Col xs={24} lg={12}>
              <Card size="small" title={t('qcStats.failureDistribution')}>
                {failures.length > 0 ? (
                  <BarList bars={failures} colours={colours} label={(c) => t(`qc.failures.${c}`)} testId="qc-failure-bars" />
                ) : (
                  <Typography.Text type="secondary">{t('qcStats.noFailures')}</Typography.Text>
                )}
              </Card>
            </Col>
            <Col xs={24} lg={12}>
              <Card size="small" title={t('qcStats.warningDistribution')}>
                {warnings.length > 0 ? (
                  <BarList bars={warnings} colours={colours} label={(c) => t(`qc.warnings.${c}`)} testId="qc-warning-bars" />
                ) : (
                  <Typography.Text type="secondary">{t('qcStats.noWarnings')}</Typography.Text>
                )}
              </Card>
            </Col>
          </Row>
          <Card size="small" title={t('qcStats.trendTitle', { days: TREND_DAYS })}>
            {hasTrend(days) ? (
              <TrendChart days={days} colours={colours} />
            ) : (
              <Typography.Text type="secondary" data-testid="qc-no-trend">
                {t('qcStats.noTrend', { days: TREND_DAYS })}
              </Typography.Text>
            )}
          </Card>
        </>
      )}
    </div>
  );
}
