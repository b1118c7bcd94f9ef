import {
  BarChartOutlined,
  CloudUploadOutlined,
  HddOutlined,
  HistoryOutlined,
  ImportOutlined,
  LogoutOutlined,
  ProfileOutlined,
  SettingOutlined,
} from '@ant-design/icons';
import { Avatar, Badge, Dropdown, Layout, Menu, Tag, theme } from 'antd';
import { useEffect, useLayoutEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { Outlet, useLocation, useNavigate } from 'react-router';

import TenantDialog from '../screens/TenantDialog';
import { useSessionChange } from '../screens/unfinishedWork';
import { selectActiveTenantName, useSessionStore } from '../stores/session';
import { selectActiveCount, useUploadTaskStore } from '../stores/uploadTasks';
import LanguageSwitch from './LanguageSwitch';
import VersionFooter from './VersionFooter';
import WordMark from './WordMark';

export const MENU_KEYS = ['devices', 'tasks', 'ingestion', 'qc-stats', 'uploads', 'history', 'settings'] as const;

const ICONS: Record<(typeof MENU_KEYS)[number], React.ReactNode> = {
  devices: <HddOutlined />,
  tasks: <ProfileOutlined />,
  ingestion: <ImportOutlined />,
  'qc-stats': <BarChartOutlined />,
  uploads: <CloudUploadOutlined />,
  history: <HistoryOutlined />,
  settings: <SettingOutlined />,
};

/** "qc-stats" is read as "qcStats" for its nav text. */
export const navKey = (segment: string) => `nav.${segment.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase())}`;

function UserControl() {
  const { t } = useTranslation();
  const user = useSessionStore((s) => s.session?.user);
  const logout = useSessionStore((s) => s.logout);
  const change = useSessionChange();
  if (!user) return null;
  const name = user.nickname || user.username;
  return (
    <Dropdown
      trigger={['click']}
      menu={{
        items: [{ key: 'logout', icon: <LogoutOutlined />, label: t('nav.logout') }],
        onClick: () => change('logout', () => void logout().catch(() => {})),
      }}
    >
      {/* A button, so Tab reaches it and Enter opens its menu. */}
      <button type="button" className="user-control" data-testid="user-control">
        <Avatar size="small" src={user.avatar || undefined}>
          {name.charAt(0).toUpperCase()}
        </Avatar>
        <span className="user-name">{name}</span>
      </button>
    </Dropdown>
  );
}

export default function AppLayout() {
  const { t } = useTranslation();
  const { token } = theme.useToken();
  const navigate = useNavigate();
  const location = useLocation();
  const tenantName = useSessionStore(selectActiveTenantName);
  const activeCount = useUploadTaskStore(selectActiveCount);
  const subscribe = useUploadTaskStore((s) => s.subscribe);
  const unsubscribe = useUploadTaskStore((s) => s.unsubscribe);

  useEffect(() => {
    void subscribe();
    return () => unsubscribe();
  }, [subscribe, unsubscribe]);

  // One scroller serves every screen: each screen opens at its top, not where the last one left it.
  const content = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [location.pathname]);

  const segment = location.pathname.split('/').filter(Boolean)[0] ?? 'devices';
  const border = `1px solid ${token.colorBorderSecondary}`;

  return (
    <Layout className="app-layout">
      <Layout.Sider width={216} theme="light" style={{ borderRight: border }}>
        <div className="sider">
          <div className="sider-logo">
            <WordMark />
          </div>
          <Menu
            className="sider-menu"
            mode="inline"
            selectedKeys={[segment]}
            onClick={({ key }) => navigate(`/${key}`)}
            items={MENU_KEYS.map((key) => ({
              key,
              icon: ICONS[key],
              label:
                key === 'uploads' ? (
                  <Badge count={activeCount} size="small" offset={[10, 0]} data-testid="uploads-badge">
                    <span>{t(navKey(key))}</span>
                  </Badge>
                ) : (
                  t(navKey(key))
                ),
            }))}
          />
          <div style={{ borderTop: border }}>
            <VersionFooter />
          </div>
        </div>
      </Layout.Sider>
      <Layout>
        <Layout.Header className="app-header" style={{ background: token.colorBgContainer, borderBottom: border }}>
          <span className="header-title" data-testid="header-title">
            {t(navKey(segment))}
          </span>
          <span className="header-tools">
            {tenantName ? (
              <Tag color="green" className="tenant-tag" data-testid="tenant-tag">
                {tenantName}
              </Tag>
            ) : null}
            <LanguageSwitch />
            <UserControl />
          </span>
        </Layout.Header>
        <Layout.Content className="app-content" ref={content} data-testid="app-content">
          <Outlet />
        </Layout.Content>
      </Layout>
      <TenantDialog />
    </Layout>
  );
}
