import { useEffect, useState } from 'react';

import { getAppVersion } from '../bridge';

export default function VersionFooter() {
  const [version, setVersion] = useState('');
  useEffect(() => {
    let live = true;
    getAppVersion().then(
      (v) => live && setVersion(String(v ?? '')),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return <div className="version-footer">v{version}</div>;
}
