import { Alert, Collapse, Descriptions, Drawer, Space, Tag, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import type { SessionCheck } from '../../api/types';
import { formatTime } from '../../format';
import QcPartPanel from './QcPartPanel';

const RULES = ['Files', 'Calibration', 'Gap', 'EyeDiff', 'Duration', 'Skew', 'ImuAlign'] as const;

export default function QcSessionDrawer({ check, onClose }: { check: SessionCheck | null; onClose(): void }) {
  const { t } = useTranslation();
  return (
    <Drawer
      open={check !== null}
      width={920}
      onClose={onClose}
      destroyOnHidden
      title={check ? t('ingestion.qc.detailTitle', { name: check.name }) : null}
    >
      {check ? <QcSessionBody check={check} /> : null}
    </Drawer>
  );
}

export function QcSessionBody({ check }: { check: SessionCheck }) {
  const { t } = useTranslation();
  const parts = check.parts ?? [];
  const missing = check.missingFiles ?? [];
  const invalid = check.invalidFiles ?? [];
  const unsafe = check.unsafeFiles ?? [];
  const passed = parts.filter((p) => p.passed).length;
  const bad = !!check.error || parts.some((p) => !p.passed);
  return (
    <Space orientation="vertical" size={16} style={{ width: '100%' }} data-testid="qc-drawer">
      {check.error ? <Alert type="error" showIcon title={t('qc.sessionError', { error: check.error })} /> : null}
      {missing.length > 0 ? (
        <Alert type="warning" showIcon title={`${t('qc.sessionFilesMissing')}: ${missing.join('、')}`} />
      ) : null}
      {invalid.map((f) => (
        <Alert key={f.file} type="error" showIcon title={`${t('qc.sessionFilesInvalid')}: ${f.file}`} description={f.reason} />
      ))}
      {unsafe.length > 0 ? (
        <Alert
          type="error"
          showIcon
          message={t('qc.sessionFilesUnsafe')}
          description={
            <ul>
              {unsafe.map((f) => (
                <li key={f.file}>
                  <Typography.Text code>{f.file}</Typography.Text> {f.reason}
                </li>
              ))}
            </ul>
          }
        />
      ) : null}
      <Descriptions bordered size="small" column={2}>
        <Descriptions.Item label={t('qc.resultColumn')}>
          <Tag color={bad ? 'error' : 'success'} data-testid="qc-verdict">
            {t('ingestion.qc.verdict', { passed, total: parts.length })}
          </Tag>
        </Descriptions.Item>
        <Descriptions.Item label={t('qc.checkedAtLabel')}>{formatTime(check.checkedAt)}</Descriptions.Item>
        <Descriptions.Item label={t('qc.sessionPath')} span={2}>
          <Typography.Text copyable>{check.path}</Typography.Text>
        </Descriptions.Item>
      </Descriptions>
      {parts.length > 0 ? (
        <>
          <Typography.Title level={5}>{t('qc.partColumn')}</Typography.Title>
          <Collapse
            defaultActiveKey={parts.length === 1 ? [parts[0].part] : []}
            items={parts.map((p) => ({
              key: p.part,
              label: (
                <Space>
                  <span>{p.part}</span>
                  <Tag color={p.passed ? 'success' : 'error'}>{t(p.passed ? 'qc.passed' : 'qc.failed')}</Tag>
                  {(p.warnings ?? []).length > 0 ? <Tag color="warning">{t('qc.warnColumn')}</Tag> : null}
                </Space>
              ),
              children: <QcPartPanel part={p} sessionMissing={missing} />,
            }))}
          />
        </>
      ) : null}
      <Typography.Title level={5}>{t('qc.rules')}</Typography.Title>
      <div className="qc-rules">
        {RULES.map((r) => (
          <div key={r} className="qc-rule">
            <Typography.Text strong>{t(`qc.rule${r}`)}</Typography.Text>
            <Typography.Text type="secondary">{t(`qc.rule${r}Desc`)}</Typography.Text>
          </div>
        ))}
      </div>
    </Space>
  );
}
