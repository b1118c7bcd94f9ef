import { Tag, Typography } from 'antd';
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

/** A storage address shortened to its space, full text as tooltip. */
export function Address({ text, secondary, copy }: { text: string; secondary?: boolean; copy?: boolean }) {
  const { t } = useTranslation();
  return (
    <Typography.Text
      type={secondary ? 'secondary' : undefined}
      ellipsis={{ tooltip: text }}
      copyable={copy ? { text, tooltips: [t('upload.copyAddress'), t('upload.copied')] } : false}
    >
      {text}
    </Typography.Text>
  );
}
