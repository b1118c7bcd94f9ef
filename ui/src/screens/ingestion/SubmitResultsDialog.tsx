import { Button, Modal, Table, Tag, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import type { SubmitResult } from '../../api/domain';
import { useIngestionStore } from '../../stores/ingestion';

export default function SubmitResultsDialog() {
  const { t } = useTranslation();
  const results = useIngestionStore((s) => s.lastSubmitResults);
  const close = () => useIngestionStore.getState().clearSubmitResults();
  return (
    <Modal
      open={results.length > 0}
      title={t('ingestion.submitResults')}
      width={760}
      onCancel={close}
      footer={
        <Button type="primary" onClick={close} data-testid="submit-results-confirm">
          {t('common.confirm')}
        </Button>
      }
      destroyOnHidden
    >
      <Table<SubmitResult>
        size="small"
        rowKey="entryId"
        data-testid="submit-results"
        pagination={false}
        dataSource={results}
        columns={[
          { title: t('ingestion.fields.recording'), dataIndex: 'recordingName' },
          {
            title: t('ingestion.qc.verdictColumn'),
            dataIndex: 'baseline0',
            render: (v?: string) => (v ? <Tag color={v === 'PASS' ? 'success' : 'error'}>{v}</Tag> : '-'),
          },
          {
            title: t('ingestion.fields.outcome'),
            key: 'outcome',
            width: 300,
            render: (_, r) =>
              r.ok ? (
                <div data-testid="submit-outcome" data-ok="true">
                  <Tag color="success">{t('ingestion.submitStage.done')}</Tag>
                  {r.nothingToUpload ? (
                    <Typography.Text type="warning" className="small-block">
                      {t('ingestion.nothingToUpload')}
                    </Typography.Text>
                  ) : null}
                </div>
              ) : (
                <div data-testid="submit-outcome" data-ok="false">
                  <Tag color="error">
                    {t('ingestion.submitStage.failedAt', { stage: t(`ingestion.submitStage.${r.stage}`) })}
                  </Tag>
                  {r.error ? <Typography.Text className="small-block">{r.error}</Typography.Text> : null}
                </div>
              ),
          },
        ]}
      />
    </Modal>
  );
}
