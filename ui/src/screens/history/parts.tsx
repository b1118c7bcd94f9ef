import { Tag, Tooltip, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import type { SessionRecord } from '../../api/types';
import { splitKey } from './records';

/** An object key cut in its middle to the room it has, whole on hover, with a copy button. */
export function KeyText({ text, tip, copy }: { text: string; tip?: string; copy: string }) {
  const { t } = useTranslation();
  const [head, tail] = splitKey(text);
  return (
    <span className="key-text" data-address={text}>
      <Tooltip title={tip ? <div className="key-text-tip">{tip}</div> : text}>
        <span className="key-text-value" data-testid="key-text">
          <span className="key-text-head">{head}</span>
          <span className="key-text-tail">{tail}</span>
        </span>
      </Tooltip>
      <Typography.Text copyable={{ text: copy, tooltips: [t('upload.copyAddress'), t('upload.copied')] }} />
    </span>
  );
}

export function SessionTag({ session }: { session: SessionRecord }) {
  const { t } = useTranslation();
  return session.reported ? (
    <Tag color="success">{t('history.sessionOk')}</Tag>
  ) : (
    <Tag color="warning">{t('history.sessionFailed')}</Tag>
  );
}
