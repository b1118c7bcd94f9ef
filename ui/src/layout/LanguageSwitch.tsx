import { GlobalOutlined } from '@ant-design/icons';
import { Button, Dropdown } from 'antd';
import { useTranslation } from 'react-i18next';

import { changeLanguage, LANGUAGES, type Language } from '../i18n';

export default function LanguageSwitch({ className, style }: { className?: string; style?: React.CSSProperties }) {
  const { i18n } = useTranslation();
  const current = LANGUAGES.find((l) => l.code === i18n.language) ?? LANGUAGES[0];
  return (
    <Dropdown
      trigger={['click']}
      menu={{
        selectable: true,
        selectedKeys: [current.code],
        items: LANGUAGES.map((l) => ({ key: l.code, label: l.label })),
        onClick: ({ key }) => void changeLanguage(key as Language),
      }}
    >
      <Button type="text" className={className} style={style} icon={<GlobalOutlined />} data-testid="language-switch">
        {current.label}
      </Button>
    </Dropdown>
  );
}
