import { App as AntApp, ConfigProvider, Spin, theme as antdTheme } from 'antd';
import enUS from 'antd/locale/en_US';
import zhCN from 'antd/locale/zh_CN';
import dayjs from 'dayjs';
import 'dayjs/locale/zh-cn';
import { useEffect, useMemo } from 'react';
import { I18nextProvider, useTranslation } from 'react-i18next';
import { createHashRouter, Navigate, RouterProvider } from 'react-router';

import { setErrorToaster } from './errors';
import { i18n } from './i18n';
import AppLayout from './layout/AppLayout';
import RequireSession from './layout/RequireSession';
import UpdateDialog from './layout/UpdateDialog';
import DevicesScreen from './screens/devices/DevicesScreen';
import IngestionScreen from './screens/ingestion/IngestionScreen';
import QcStatsScreen from './screens/QcStatsScreen';
import HistoryScreen from './screens/history/HistoryScreen';
import SettingsScreen from './screens/settings/SettingsScreen';
import SignInScreen from './screens/SignInScreen';
import TasksScreen from './screens/tasks/TasksScreen';
import UploadsScreen from './screens/uploads/UploadsScreen';
import { useSessionStore } from './stores/session';
import { isDarkTheme, useSettingsStore } from './stores/settings';

export const PRIMARY_COLOUR = '#7AC943';

const router = createHashRouter([
  { path: '/login', element: <SignInScreen /> },
  {
    path: '/',
    element: (
      <RequireSession>
        <AppLayout />
      </RequireSession>
    ),
    children: [
      { index: true, element: <Navigate to="/devices" replace /> },
      { path: 'devices', element: <DevicesScreen /> },
      { path: 'tasks', element: <TasksScreen /> },
      { path: 'ingestion', element: <IngestionScreen /> },
      { path: 'qc-stats', element: <QcStatsScreen /> },
      { path: 'uploads', element: <UploadsScreen /> },
      { path: 'history', element: <HistoryScreen /> },
      { path: 'settings', element: <SettingsScreen /> },
    ],
  },
  { path: '*', element: <Navigate to="/" replace /> },
]);

// Hands the themed toast context to showError.
function ToastBridge() {
  const { message } = AntApp.useApp();
  useEffect(() => {
    setErrorToaster({ error: (text) => void message.error(text) });
    return () => setErrorToaster(undefined);
  }, [message]);
  return null;
}

// Asked as the page starts, not after the first render: the answer usually arrives before the
// first render ends, and sign-in (or the saved session) is then drawn without the boot spinner.
void useSessionStore.getState().initialize();

function Main() {
  const initializing = useSessionStore((s) => s.initializing);
  if (initializing) {
    return (
      <div className="boot" data-testid="boot-spinner">
        <Spin size="large" />
      </div>
    );
  }
  return <RouterProvider router={router} />;
}

function Themed() {
  const { i18n: current } = useTranslation();
  const theme = useSettingsStore((s) => s.theme);
  // Read when the setting changes (and at start), not on every change of the system preference.
  const dark = useMemo(() => isDarkTheme(theme), [theme]);
  const english = current.language === 'en';
  useEffect(() => {
    dayjs.locale(english ? 'en' : 'zh-cn');
  }, [english]);
  useEffect(() => {
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  }, [dark]);
  return (
    <ConfigProvider
      locale={english ? enUS : zhCN}
      // Button texts stand exactly as the text tables write them.
      button={{ autoInsertSpace: false }}
      theme={{
        algorithm: dark ? antdTheme.darkAlgorithm : antdTheme.defaultAlgorithm,
        // Links and progress bars take their colour from their own tokens, not the primary one.
        token: { colorPrimary: PRIMARY_COLOUR, colorLink: PRIMARY_COLOUR, borderRadius: 8 },
        components: { Progress: { defaultColor: PRIMARY_COLOUR } },
      }}
    >
      <AntApp className="app-root">
        <ToastBridge />
        <UpdateDialog />
        <Main />
      </AntApp>
    </ConfigProvider>
  );
}

export default function App() {
  return (
    <I18nextProvider i18n={i18n}>
      <Themed />
    </I18nextProvider>
  );
}
