import { HashRouter, Navigate, Route, Routes } from 'react-router';

import SessionProbe from './screens/SessionProbe';

export default function App() {
  return (
    <HashRouter>
      <Routes>
        <Route path="/" element={<SessionProbe />} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </HashRouter>
  );
}
