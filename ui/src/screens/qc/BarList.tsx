import { useState } from 'react';

import type { Bar } from './stats';
import type { ChartColours } from './stats';

const WIDTH = 420;
const ROW = 28;
const BAR_X = 132;
const BAR_SPAN = 248;
const BAR_HEIGHT = 16;

export default function BarList({
  bars,
  label,
  colours,
  testId,
}: {
  bars: Bar[];
  label: (code: string) => string;
  colours: ChartColours;
  testId?: string;
}) {
  const [hover, setHover] = useState<string | null>(null);
  const largest = Math.max(1, ...bars.map((b) => b.count));
  const height = bars.length * ROW;
  return (
    <svg viewBox={`0 0 ${WIDTH} ${height}`} width="100%" className="bar-list" data-testid={testId} role="img">
      {bars.map((bar, i) => {
        const y = i * ROW;
        const length = bar.count > 0 ? Math.max(3, (bar.count / largest) * BAR_SPAN) : 0;
        const active = hover === bar.code;
        return (
          <g
            key={bar.code}
            data-code={bar.code}
            onMouseEnter={() => setHover(bar.code)}
            onMouseLeave={() => setHover(null)}
          >
            <rect x={0} y={y} width={WIDTH} height={ROW} fill="transparent" />
            <text x={BAR_X - 8} y={y + ROW / 2} textAnchor="end" dominantBaseline="central" fontSize={12} fill={colours.text}>
              {label(bar.code)}
            </text>
            <line x1={BAR_X} x2={BAR_X + BAR_SPAN} y1={y + ROW / 2} y2={y + ROW / 2} stroke={colours.grid} strokeWidth={1} />
            <rect
              x={BAR_X}
              y={y + (ROW - BAR_HEIGHT) / 2}
              width={length}
              height={BAR_HEIGHT}
              rx={4}
              fill={colours.series(bar.colourIndex)}
              opacity={active ? 1 : 0.88}
            />
            <text
              x={BAR_X + length + 8}
              y={y + ROW / 2}
              dominantBaseline="central"
              fontSize={12}
              fontWeight={active ? 700 : 400}
              fill={colours.text}
              className="bar-count"
            >
              {bar.count}
            </text>
          </g>
        );
      })}
    </svg>
  );
}
