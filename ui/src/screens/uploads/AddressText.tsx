import { Tooltip, Typography } from 'antd';
import { useTranslation } from 'react-i18next';

import { splitKey, splitPath } from './taskView';

/**
 * A storage address or object key cut to the space it has, with a tooltip (its full text unless
 * told otherwise) and an optional copy button whose text may differ. Cut with an ellipsis at its
 * end, or with `middleCut` in its middle so its end always shows: an object key keeps its last
 * characters (the keys of one session share their start), a path (`middleCut="path"`) its last
 * name (the rows of one drive share their leading folders).
 */
export default function AddressText({
  text,
  copy,
  tip,
  secondary,
  middleCut,
}: {
  text: string;
  copy?: string;
  tip?: string;
  secondary?: boolean;
  middleCut?: boolean | 'path';
}) {
  const { t } = useTranslation();
  let title: React.ReactNode = tip ?? text;
  let value: React.ReactNode;
  if (middleCut === 'path') {
    // The leading folders give way first; then the last name's start, never its end.
    const [head, name] = splitPath(text);
    const [nameHead, nameEnd] = splitKey(name);
    title = <div className="key-text-tip">{tip ?? text}</div>;
    value = (
      <Typography.Text type={secondary ? 'secondary' : undefined} className="key-text-value" data-testid="path-text">
        <span className="key-text-head">{head}</span>
        <span className="key-text-tail path-text-name">
          <span className="key-text-head">{nameHead}</span>
          <span className="key-text-tail">{nameEnd}</span>
        </span>
      </Typography.Text>
    );
  } else if (middleCut) {
    const [head, tail] = splitKey(text);
    title = tip ? <div className="key-text-tip">{tip}</div> : text;
    value = (
      <span className="key-text-value" data-testid="key-text">
        <span className="key-text-head">{head}</span>
        <span className="key-text-tail">{tail}</span>
      </span>
    );
  } else {
    value = (
      <Typography.Text type={secondary ? 'secondary' : undefined} className="address-text-value">
        {text}
      </Typography.Text>
    );
  }
  return (
    <span className={middleCut ? 'key-text' : 'address-text'} data-address={text}>
      <Tooltip title={title}>{value}</Tooltip>
      {copy !== undefined ? (
        <Typography.Text copyable={{ text: copy, tooltips: [t('upload.copyAddress'), t('upload.copied')] }} />
      ) : null}
    </span>
  );
}
