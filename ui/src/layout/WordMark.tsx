import { useTranslation } from 'react-i18next';

// Both drawings are in the page; the theme's attribute on the root element shows the one whose
// letters read on its backgrounds (dark letters on light, light letters on dark).
export default function WordMark({ width }: { width?: number }) {
  const { t } = useTranslation();
  return (
    <span className="word-mark">
      <img className="word-mark-on-light" src="/logo.png" alt={t('app.name')} width={width} />
      <img className="word-mark-on-dark" src="/logo-dark.png" alt={t('app.name')} width={width} />
    </span>
  );
}
