import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { beforeAll, describe, expect, it } from 'vitest';

import { i18n } from '../../i18n';
import DeviceCard, { usageOf } from './DeviceCard';

describe('device card', () => {
  beforeAll(async () => {
    await i18n.changeLanguage('en');
  });

  it.each([
    [100, 5, 95, true],
    [100, 10, 90, false],
    [100, 100, 0, false],
    [0, 0, 0, false],
  ])('total %d with %d free is %d%% used, red: %s', (totalBytes, availableBytes, percent, full) => {
    expect(usageOf({ totalBytes, availableBytes })).toEqual({ percent, full });
  });

  it('shows "Unknown" for an empty file system and the added look', () => {
    const device = {
      id: '/media/sd', volumeId: 'A1B2C3D4', name: 'SD', mountPoint: '/media/sd',
      totalBytes: 2048, availableBytes: 1024, fileSystem: '', isRemovable: true,
    };
    const html = renderToStaticMarkup(
      <I18nextProvider i18n={i18n}>
        <DeviceCard device={device} added scanning={false} onToggle={() => {}} />
      </I18nextProvider>,
    );
    expect(html).toContain('Unknown');
    expect(html).toContain('Added');
    expect(html).toContain('Remove');
    expect(html).toContain('Removable');
    expect(html).toContain('data-added="true"');
  });
});
