import { Empty, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

// The frame's routes whose screens come later show their title only.
export default function Placeholder({ titleKey }: { titleKey: string }) {
  const { t } = useTranslation();
  return (
    <div className="screen" data-testid={`placeholder-${titleKey}`}>
      <div className="screen-header">
        <Typography.Title level={4}>{t(titleKey)}</Typography.Title>
      </div>
      <Empty className="screen-empty" description={false} />
    </div>
  );
}
