import { Tag } from 'antd';
import { useTranslation } from 'react-i18next';

import type { SessionRecord } from '../../api/types';

export function SessionTag({ session }: { session: SessionRecord }) {
  const { t } = useTranslation();
  return session.reported ? (
    <Tag color="success">{t('history.sessionOk')}</Tag>
  ) : (
    <Tag color="warning">{t('history.sessionFailed')}</Tag>
  );
}
