import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { beforeAll, describe, expect, it } from 'vitest';

import type { PartCheck, SessionCheck } from '../../api/types';
import { i18n } from '../../i18n';
import QcPartPanel from './QcPartPanel';
import { QcSessionBody } from './QcSessionDrawer';

const render = (node: React.ReactNode) => renderToStaticMarkup(<I18nextProvider i18n={i18n}>{node}</I18nextProvider>);
const text = (html: string) => html.replace(/<[^>]+>/g, '\n').replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>');

const part = (over: Partial<PartCheck>): PartCheck => ({
  part: 'part1',
  path: '/sd/KSX_1/part1',
  passed: true,
  failures: [],
  warnings: [],
  missingFiles: [],
  ...over,
});

describe('quality-check detail', () => {
  beforeAll(async () => {
    await i18n.changeLanguage('en');
  });

  it('lists a capped gap list with its total and the measurements in their formats', () => {
    const gaps = Array.from({ length: 50 }, (_, i) => ({ eye: i % 2 ? 'right' : 'left', frame: i + 1, gapMs: 40.26 }));
    const html = text(
      render(
        <QcPartPanel
          part={part({
            passed: false,
            failures: ['FRAME_GAP_EXCEEDED'],
            detail: '左目帧间隔超 34ms 共 70 次，存在丢帧',
            leftFrameCount: 1200,
            rightFrameCount: null,
            leftGapCount: 70,
            rightGapCount: 50,
            durationSec: 40.12345,
            startSkewMs: -0.04,
            endSkewMs: 12.34,
            imuAlignLeftMaxMs: null,
            imuAlignRightMaxMs: null,
            frameGaps: gaps,
          })}
          sessionMissing={[]}
        />,
      ),
    );
    expect(html).toContain('Oversized frame gaps (120 total, showing first 50)');
    expect(html).toContain('Left frame 1: 40.3ms gap');
    expect(html).toContain('Right frame 2: 40.3ms gap');
    expect(html).toContain('40.123s');
    expect(html).toContain('1200 / —');
    expect(html).toContain('70 (5.83%) / 50');
    expect(html).toContain('0.0 / +12.3 ms');
    expect(html).not.toContain('No issues');
  });

  it('shows the clean banner only when nothing at all was found', () => {
    expect(text(render(<QcPartPanel part={part({})} sessionMissing={[]} />))).toContain(
      'No issues; every measurement is within threshold.',
    );
    const missing = text(render(<QcPartPanel part={part({ missingFiles: ['imu.csv'] })} sessionMissing={['calib.yaml']} />));
    expect(missing).not.toContain('No issues');
    expect(missing.indexOf('Recording directory: calib.yaml')).toBeLessThan(missing.indexOf('Part directory: imu.csv'));
  });

  it('shows an unevaluated session with its error, a red 0/0 verdict and no part panels', () => {
    const check: SessionCheck = { name: 'KSX_1', path: '/sd/KSX_1', error: 'meta <missing> & gone', parts: [], checkedAt: 0 };
    const html = render(<QcSessionBody check={check} />);
    expect(text(html)).toContain('Could not evaluate: meta <missing> & gone');
    expect(html).toMatch(/ant-tag-error[^>]*>QC 0\/0 passed/);
    expect(html).not.toContain('ant-collapse');
    expect(text(html)).toContain('--');
  });
});
