import { useEffect, useState } from 'react';

import { getAppVersion, invokeCommand, isInShell } from '../bridge';

type Outcome = { state: 'pending' } | { state: 'ok'; value: unknown } | { state: 'failed'; error: unknown };

function show(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

// Stand-in start screen: restores the session as the page does at start and shows the answer.
export default function SessionProbe() {
  const [session, setSession] = useState<Outcome>({ state: 'pending' });
  const [version, setVersion] = useState('');

  useEffect(() => {
    invokeCommand('restore_session').then(
      (value) => setSession({ state: 'ok', value }),
      (error) => setSession({ state: 'failed', error }),
    );
    getAppVersion().then(setVersion, () => setVersion(''));
  }, []);

  return (
    <main className="screen">
      <header className="screen-header">
        <img src="/logo.png" alt="Tavik Desktop Tool" className="screen-logo" />
        <span id="app-version" className="version">v{version}</span>
      </header>
      <section>
        <h4>restore_session</h4>
        <p id="shell-state">{isInShell() ? 'desktop shell' : 'browser (no shell)'}</p>
        <pre id="session-result" data-state={session.state}>
          {session.state === 'pending' ? '…' : show(session.state === 'ok' ? session.value : session.error)}
        </pre>
      </section>
    </main>
  );
}
