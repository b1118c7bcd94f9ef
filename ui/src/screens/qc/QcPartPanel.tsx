import { Alert, Descriptions, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import type { PartCheck } from '../../api/types';
import { formatAlign, formatFixed, formatGapCount, formatSkew } from './stats';

const count = (v: number | null | undefined) => v ?? 0;

export default function QcPartPanel({ part, sessionMissing }: { part: PartCheck; sessionMissing: string[] }) {
  const { t } = useTranslation();
  const failures = part.failures ?? [];
  const warnings = part.warnings ?? [];
  const gaps = part.frameGaps ?? [];
  const imu = part.imuMisalignments ?? [];
  const partMissing = part.missingFiles ?? [];
  const clean =
    failures.length === 0 && warnings.length === 0 && gaps.length === 0 && partMissing.length === 0 && sessionMissing.length === 0;
  const eye = (e: string) => t(e === 'left' ? 'qc.eyeLeft' : 'qc.eyeRight');
  const gapTotal = count(part.leftGapCount) + count(part.rightGapCount);
  const imuTotal = count(part.imuMisalignLeftCount) + count(part.imuMisalignRightCount);
  const frames =
    part.leftFrameCount === null || part.leftFrameCount === undefined
      ? '—'
      : `${part.leftFrameCount} / ${part.rightFrameCount ?? '—'}`;
  const imuAlign =
    (part.imuAlignLeftMaxMs ?? null) === null && (part.imuAlignRightMaxMs ?? null) === null
      ? '—'
      : `${formatAlign(part.imuAlignLeftMaxMs)} / ${formatAlign(part.imuAlignRightMaxMs)} ms`;

  return (
    <div className="qc-part" data-part={part.part}>
      <Typography.Title level={5}>{t('qc.partPath')}</Typography.Title>
      <Typography.Paragraph copyable>{part.path}</Typography.Paragraph>
      <Typography.Title level={5}>{t('qc.metrics')}</Typography.Title>
      <Descriptions bordered size="small" column={2}>
        <Descriptions.Item label={t('qc.durationColumn')}>{formatFixed(part.durationSec, 3, 's')}</Descriptions.Item>
        <Descriptions.Item label={t('qc.framesColumn')}>{frames}</Descriptions.Item>
        <Descriptions.Item label={t('qc.gapsColumn')}>
          {`${formatGapCount(part.leftGapCount, part.leftFrameCount)} / ${formatGapCount(part.rightGapCount, part.rightFrameCount)}`}
        </Descriptions.Item>
        <Descriptions.Item label={t('qc.maxGapColumn')}>{formatFixed(part.maxGapMs, 3, ' ms')}</Descriptions.Item>
        <Descriptions.Item label={t('qc.skewColumn')}>
          {`${formatSkew(part.startSkewMs)} / ${formatSkew(part.endSkewMs)} ms`}
        </Descriptions.Item>
        <Descriptions.Item label={t('qc.imuAlignColumn')}>{imuAlign}</Descriptions.Item>
      </Descriptions>
      <Typography.Title level={5} style={{ marginTop: 16 }}>
        {t('qc.issues')}
      </Typography.Title>
      {clean ? (
        <Alert type="success" showIcon title={t('qc.noIssues')} />
      ) : (
        <div className="qc-issues">
          {part.detail ? <Alert type="error" showIcon title={part.detail} /> : null}
          {part.warningDetail ? <Alert type="warning" showIcon title={part.warningDetail} /> : null}
          {sessionMissing.length + partMissing.length > 0 ? (
            <div>
              <Typography.Text strong>{t('qc.missingFiles')}</Typography.Text>
              {sessionMissing.map((f) => (
                <div key={`s:${f}`}>
                  <Typography.Text type="danger">{`${t('qc.sessionScope')}: ${f}`}</Typography.Text>
                </div>
              ))}
              {partMissing.map((f) => (
                <div key={`p:${f}`}>
                  <Typography.Text type="danger">{`${t('qc.partScope')}: ${f}`}</Typography.Text>
                </div>
              ))}
            </div>
          ) : null}
          {gaps.length > 0 ? (
            <div>
              <Typography.Text strong>
                {gapTotal > gaps.length
                  ? t('qc.gapListCapped', { total: gapTotal, shown: gaps.length })
                  : t('qc.gapListTitle', { count: gaps.length })}
              </Typography.Text>
              {gaps.map((g, i) => (
                <div key={i}>{t('qc.gapRow', { eye: eye(g.eye), frame: g.frame, gap: g.gapMs.toFixed(1) })}</div>
              ))}
            </div>
          ) : null}
          {imu.length > 0 ? (
            <div>
              <Typography.Text strong>
                {imuTotal > imu.length
                  ? t('qc.imuMisalignListCapped', { total: imuTotal, shown: imu.length })
                  : t('qc.imuMisalignListTitle', { count: imu.length })}
              </Typography.Text>
              {imu.map((m, i) => (
                <div key={i}>
                  {t('qc.imuMisalignRow', {
                    eye: eye(m.eye),
                    frame: m.frame,
                    frameTs: m.frameTsUs,
                    delta: m.deltaMs.toFixed(2),
                    imuTs: m.imuTsUs,
                  })}
                </div>
              ))}
            </div>
          ) : null}
        </div>
      )}
    </div>
  );
}
