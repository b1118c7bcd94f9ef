import { useTranslation } from 'react-i18next';

// One drawing, dark letters; the dark theme turns its lightness over (hues kept) so the letters
// read on dark backgrounds. The page ships exactly the embedded files its table lists.
export default function WordMark({ width }: { width?: number }) {
  const { t } = useTranslation();
  return (
    <span className="word-mark">
      <img src="/logo.png" alt={t('app.name')} width={width} />
    </span>
  );
}
