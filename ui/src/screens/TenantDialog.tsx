import { App, Button, Modal, Select, Space, Spin, Typography } from 'antd';
import type { RefSelectProps } from 'antd/es/select';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { Tenant } from '../api/types';
import { describeError } from '../errors';
import { useSessionChange } from './unfinishedWork';
import { selectNeedsTenant, useSessionStore } from '../stores/session';

export const tenantLabel = (t: Tenant) => (t.code ? `${t.name} (${t.code})` : t.name);

export default function TenantDialog() {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const open = useSessionStore(selectNeedsTenant);
  const tenants = useSessionStore((s) => s.tenants);
  const loadTenants = useSessionStore((s) => s.loadTenants);
  const selectTenant = useSessionStore((s) => s.selectTenant);
  const logout = useSessionStore((s) => s.logout);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [choice, setChoice] = useState<string | undefined>();
  const [saving, setSaving] = useState(false);
  const requested = useRef(false);
  const select = useRef<RefSelectProps>(null);
  const listOpen = useRef(false);
  const change = useSessionChange();

  const load = () => {
    setLoading(true);
    setFailed(false);
    loadTenants()
      .catch((err) => {
        setFailed(true);
        message.error(describeError(err));
      })
      .finally(() => setLoading(false));
  };

  // Loaded once per opening with an empty list; a failure offers its own reload.
  useEffect(() => {
    if (!open) {
      requested.current = false;
      setChoice(undefined);
      setFailed(false);
      return;
    }
    if (!requested.current && tenants.length === 0) {
      requested.current = true;
      load();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  // The choice holds the focus whenever it is shown, so Enter never reaches "Sign out".
  useEffect(() => {
    if (open && !loading) select.current?.focus();
  }, [open, loading]);

  const save = async (tenantId: string) => {
    setSaving(true);
    try {
      await selectTenant(tenantId);
    } catch (err) {
      message.error(describeError(err));
    } finally {
      setSaving(false);
    }
  };

  const confirm = () => {
    if (!choice || saving) return;
    change('switch', () => void save(choice), choice);
  };

  // Enter on the closed choice confirms it; while its list is open, Enter picks an option.
  const onKeyDownCapture = (e: React.KeyboardEvent) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing || listOpen.current || !choice) return;
    e.preventDefault();
    e.stopPropagation();
    confirm();
  };

  return (
    <Modal
      open={open}
      title={t('tenant.title')}
      closable={false}
      maskClosable={false}
      keyboard={false}
      destroyOnHidden
      footer={
        <Space>
          <Button onClick={() => change('logout', () => void logout().catch(() => {}))} data-testid="tenant-logout">
            {t('nav.logout')}
          </Button>
          <Button type="primary" disabled={!choice} loading={saving} onClick={confirm} data-testid="tenant-confirm">
            {t('common.confirm')}
          </Button>
        </Space>
      }
    >
      <Typography.Paragraph type="secondary">{t('tenant.hint')}</Typography.Paragraph>
      {loading ? (
        <div className="tenant-loading">
          <Spin />
        </div>
      ) : (
        <Space orientation="vertical" style={{ width: '100%' }}>
          <div onKeyDownCapture={onKeyDownCapture}>
            <Select
              ref={select}
              showSearch
              onOpenChange={(o) => {
                listOpen.current = o;
              }}
              style={{ width: '100%' }}
              placeholder={t('tenant.placeholder')}
              value={choice}
              onChange={setChoice}
              optionFilterProp="label"
              filterOption={(input, option) =>
                String(option?.label ?? '')
                  .toLowerCase()
                  .includes(input.toLowerCase())
              }
              options={tenants.map((tn) => ({ value: tn.id, label: tenantLabel(tn) }))}
              data-testid="tenant-select"
            />
          </div>
          {failed ? (
            <Button onClick={load} data-testid="tenant-reload">
              {t('tenant.reload')}
            </Button>
          ) : null}
        </Space>
      )}
    </Modal>
  );
}
