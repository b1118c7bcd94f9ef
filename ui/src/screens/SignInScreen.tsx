import { LockOutlined, UserOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, Checkbox, Form, Input, Typography } from 'antd';
import { useTranslation } from 'react-i18next';
import { Navigate, useNavigate } from 'react-router';

import type { LoginRequest } from '../api/types';
import { isInShell } from '../bridge';
import { describeError } from '../errors';
import LanguageSwitch from '../layout/LanguageSwitch';
import WordMark from '../layout/WordMark';
import { useSessionStore } from '../stores/session';

export default function SignInScreen() {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const navigate = useNavigate();
  const signedIn = useSessionStore((s) => s.session !== null);
  const loading = useSessionStore((s) => s.loading);
  const login = useSessionStore((s) => s.login);
  const inShell = isInShell();

  if (signedIn) return <Navigate to="/devices" replace />;

  const submit = async (values: LoginRequest) => {
    try {
      await login({ username: values.username, password: values.password, remember: values.remember });
      message.success(t('login.success'));
      navigate('/devices', { replace: true });
    } catch (err) {
      message.error(describeError(err));
    }
  };

  return (
    <div className="signin">
      <LanguageSwitch className="signin-language" />
      <Card variant="borderless" className="signin-card" styles={{ body: { padding: 8 } }}>
        <div className="signin-brand">
          <WordMark width={128} />
          <Typography.Text type="secondary">{t('app.tagline')}</Typography.Text>
        </div>
        {inShell ? null : <Alert type="warning" showIcon title={t('errors.NO_SHELL')} style={{ marginBottom: 20 }} />}
        <Form<LoginRequest>
          layout="vertical"
          size="large"
          requiredMark={false}
          initialValues={{ remember: true }}
          onFinish={(v) => void submit(v)}
          noValidate
          data-testid="signin-form"
        >
          <Form.Item
            name="username"
            label={t('login.username')}
            rules={[{ required: true, message: t('login.usernamePlaceholder') }]}
          >
            <Input type="email" prefix={<UserOutlined />} placeholder={t('login.usernamePlaceholder')} autoComplete="username" autoFocus />
          </Form.Item>
          <Form.Item
            name="password"
            label={t('login.password')}
            rules={[{ required: true, message: t('login.passwordPlaceholder') }]}
          >
            <Input.Password prefix={<LockOutlined />} placeholder={t('login.passwordPlaceholder')} autoComplete="current-password" />
          </Form.Item>
          <Form.Item name="remember" valuePropName="checked">
            <Checkbox>{t('login.remember')}</Checkbox>
          </Form.Item>
          <Form.Item style={{ marginBottom: 0 }}>
            <Button type="primary" htmlType="submit" block loading={loading} disabled={!inShell} data-testid="signin-submit">
              {loading ? t('login.submitting') : t('login.submit')}
            </Button>
          </Form.Item>
        </Form>
      </Card>
    </div>
  );
}
