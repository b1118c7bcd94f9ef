import { Tooltip, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

/**
 * A storage address or object key cut with an ellipsis to the space it has, with a tooltip (its
 * full text unless told otherwise) and an optional copy button whose text may differ.
 */
export default function AddressText({
  text,
  copy,
  tip = text,
  secondary,
}: {
  text: string;
  copy?: string;
  tip?: string;
  secondary?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <span className="address-text" data-address={text}>
      <Tooltip title={tip}>
        <Typography.Text type={secondary ? 'secondary' : undefined} className="address-text-value">
          {text}
        </Typography.Text>
      </Tooltip>
      {copy !== undefined ? (
        <Typography.Text copyable={{ text: copy, tooltips: [t('upload.copyAddress'), t('upload.copied')] }} />
      ) : null}
    </span>
  );
}
