import type { ReactNode } from 'react';
import { Navigate } from 'react-router';

import { useSessionStore } from '../stores/session';

export default function RequireSession({ children }: { children: ReactNode }) {
  const signedIn = useSessionStore((s) => s.session !== null);
  return signedIn ? <>{children}</> : <Navigate to="/login" replace />;
}
