import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { ChartColours, TrendDay } from './stats';

const WIDTH = 720;
const LEFT = 36;
const RIGHT = 12;
const PLOT = WIDTH - LEFT - RIGHT;
const TOP = 20;
const BAND = 70;
const BAND_GAP = 20;
const BAR_MAX = 58;
const UPPER = TOP;
const LOWER = TOP + BAND + BAND_GAP;
const LABELS_Y = LOWER + BAND + 16;
const HEIGHT = LABELS_Y + 10;
const TIP_WIDTH = 130;

export default function TrendChart({ days, colours }: { days: TrendDay[]; colours: ChartColours }) {
  const { t } = useTranslation();
  const [hover, setHover] = useState<number | null>(null);
  const slot = PLOT / days.length;
  const barWidth = Math.max(2, Math.min(slot, 40) - 4);
  const largest = Math.max(1, ...days.map((d) => d.sessions));
  const every = days.length > 14 ? Math.ceil(days.length / 14) : 1;
  const cx = (i: number) => LEFT + slot * i + slot / 2;
  const rateY = (rate: number) => LOWER + BAND - (rate / 100) * BAND;
  const points = days.map((d, i) => `${cx(i)},${rateY(d.passRate)}`).join(' ');
  const hovered = hover === null ? null : days[hover];
  const tipLeft = hover !== null && cx(hover) > WIDTH - TIP_WIDTH;

  return (
    <svg viewBox={`0 0 ${WIDTH} ${HEIGHT}`} width="100%" className="trend-chart" data-testid="trend-chart" role="img">
      <text x={LEFT} y={UPPER - 6} fontSize={11} fill={colours.textSecondary}>
        {t('qcStats.sessionsChecked')}
      </text>
      <line x1={LEFT} x2={WIDTH - RIGHT} y1={UPPER + BAND} y2={UPPER + BAND} stroke={colours.grid} />
      {days.map((d, i) => {
        const h = (d.sessions / largest) * BAR_MAX;
        return (
          <rect
            key={d.date}
            className="trend-bar"
            data-date={d.date}
            data-sessions={d.sessions}
            x={cx(i) - barWidth / 2}
            y={UPPER + BAND - h}
            width={barWidth}
            height={h}
            rx={2}
            fill={colours.series(0)}
            opacity={hover === i ? 1 : 0.88}
          />
        );
      })}
      <text x={LEFT} y={LOWER - 6} fontSize={11} fill={colours.textSecondary}>
        {t('qcStats.passRate')}
      </text>
      {[0, 50, 100].map((v) => (
        <g key={v}>
          <line x1={LEFT} x2={WIDTH - RIGHT} y1={rateY(v)} y2={rateY(v)} stroke={colours.grid} />
          <text x={LEFT - 6} y={rateY(v)} textAnchor="end" dominantBaseline="central" fontSize={10} fill={colours.textSecondary}>
            {v}
          </text>
        </g>
      ))}
      <polyline points={points} fill="none" stroke={colours.good} strokeWidth={2} />
      {days.map((d, i) => (
        <circle key={d.date} cx={cx(i)} cy={rateY(d.passRate)} r={hover === i ? 4 : 3} fill={colours.good} />
      ))}
      {days.map((d, i) =>
        i % every === 0 ? (
          <text key={d.date} x={cx(i)} y={LABELS_Y} textAnchor="middle" fontSize={10} fill={colours.textSecondary}>
            {d.label}
          </text>
        ) : null,
      )}
      {hovered && hover !== null ? (
        <g pointerEvents="none">
          <line x1={cx(hover)} x2={cx(hover)} y1={UPPER} y2={LOWER + BAND} stroke={colours.textSecondary} strokeDasharray="4 3" />
          <g transform={`translate(${tipLeft ? cx(hover) - TIP_WIDTH - 8 : cx(hover) + 8}, ${UPPER})`}>
            <rect width={TIP_WIDTH} height={56} rx={6} fill={colours.surface} stroke={colours.grid} />
            <text x={8} y={16} fontSize={11} fontWeight={600} fill={colours.text}>
              {hovered.date}
            </text>
            <text x={8} y={32} fontSize={11} fill={colours.text}>
              {`${hovered.sessions} ${t('qcStats.sessionsChecked')}`}
            </text>
            <text x={8} y={48} fontSize={11} fill={colours.text}>
              {`${Math.round(hovered.passRate)}% ${t('qcStats.passRate')}`}
            </text>
          </g>
        </g>
      ) : null}
      {days.map((d, i) => (
        <rect
          key={d.date}
          x={LEFT + slot * i}
          y={UPPER}
          width={slot}
          height={LOWER + BAND - UPPER}
          fill="transparent"
          onMouseEnter={() => setHover(i)}
          onMouseLeave={() => setHover(null)}
        />
      ))}
    </svg>
  );
}
