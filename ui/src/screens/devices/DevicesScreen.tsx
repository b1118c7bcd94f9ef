import { FolderOpenOutlined, ReloadOutlined } from '@ant-design/icons';
import { App, Button, Col, Empty, Row, Space, Switch, Typography } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { StorageDevice } from '../../api/domain';
import { openDialog } from '../../bridge';
import { showError } from '../../errors';
import { devicesToAdd, dismissedVolume, useDeviceStore } from '../../stores/devices';
import { showFirstFailure } from '../common';
import DeviceCard from './DeviceCard';

export default function DevicesScreen() {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const devices = useDeviceStore((s) => s.devices);
  const loading = useDeviceStore((s) => s.loadingDevices);
  const scans = useDeviceStore((s) => s.scans);
  const [removableOnly, setRemovableOnly] = useState(true);
  // Drives the operator removed during this visit; the automatic adding skips them.
  const dismissed = useRef(new Set<string>());

  const refresh = useCallback(async (onlyRemovable: boolean) => {
    const store = useDeviceStore.getState();
    let listed: StorageDevice[];
    try {
      listed = await store.loadDevices(onlyRemovable);
    } catch (err) {
      showError(err);
      return;
    }
    const current = useDeviceStore.getState();
    await showFirstFailure(
      devicesToAdd(listed, current.scans, dismissed.current).map((d) =>
        current.scanRoot(d.mountPoint, d.name, null, d.volumeId),
      ),
    );
  }, []);

  useEffect(() => {
    void refresh(removableOnly);
  }, [refresh, removableOnly]);

  const toggle = (device: StorageDevice) => {
    const store = useDeviceStore.getState();
    const entry = store.scans.get(device.mountPoint);
    if (entry) {
      dismissed.current.add(dismissedVolume(device, entry));
      store.removeRoot(device.mountPoint);
      return;
    }
    dismissed.current.delete(device.volumeId);
    store.scanRoot(device.mountPoint, device.name, null, device.volumeId).catch(showError);
  };

  const browse = async () => {
    let chosen: unknown;
    try {
      chosen = await openDialog({ directory: true, multiple: false });
    } catch (err) {
      showError(err);
      return;
    }
    if (typeof chosen !== 'string' || chosen === '') {
      message.info(t('common.cancel'));
      return;
    }
    useDeviceStore.getState().scanRoot(chosen, chosen).catch(showError);
  };

  return (
    <div className="screen" data-testid="devices-screen">
      <div className="screen-header">
        <div>
          <Typography.Title level={4}>{t('devices.title')}</Typography.Title>
          <Typography.Text type="secondary">{t('devices.subtitle')}</Typography.Text>
        </div>
        <Space size={8}>
          <Switch
            size="small"
            id="devices-removable-only"
            checked={removableOnly}
            onChange={setRemovableOnly}
            data-testid="devices-removable-only"
          />
          <label htmlFor="devices-removable-only" className="switch-label" data-testid="devices-removable-only-label">
            <Typography.Text type="secondary">{t('devices.removableOnly')}</Typography.Text>
          </label>
          <Button icon={<FolderOpenOutlined />} onClick={() => void browse()} data-testid="devices-browse">
            {t('devices.browse')}
          </Button>
          <Button
            icon={<ReloadOutlined spin={loading} />}
            onClick={() => void refresh(removableOnly)}
            data-testid="devices-refresh"
          >
            {t('common.refresh')}
          </Button>
        </Space>
      </div>
      {devices.length === 0 && !loading ? (
        <Empty className="screen-empty" description={t('devices.empty')} data-testid="devices-empty" />
      ) : (
        <Row gutter={[16, 16]}>
          {devices.map((device) => {
            const entry = scans.get(device.mountPoint);
            return (
              <Col key={device.id} xs={24} sm={12} xl={8}>
                <DeviceCard
                  device={device}
                  added={entry !== undefined}
                  scanning={entry?.scanning ?? false}
                  onToggle={() => toggle(device)}
                />
              </Col>
            );
          })}
        </Row>
      )}
    </div>
  );
}
