import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import type { BusinessTask } from '../api/domain';
import { recording } from '../screens/ingestion/fixtures';
import { useIngestionStore } from './ingestion';
import { useSessionStore } from './session';
import { useTaskStore } from './tasks';

// A shell that answers every command with null.
beforeAll(() => {
  (globalThis as { window?: unknown }).window = {
    __TAVIK__: { invoke: async () => null, listen: () => () => {}, call: async () => null },
  };
});
afterAll(() => {
  delete (globalThis as { window?: unknown }).window;
});

const task = { source: 'personal', taskId: 't1', name: 'A' } as BusinessTask;
const session = { user: { username: 'op' }, expiresAt: '', activeTenantId: 'tenant-a' };

function pick() {
  useTaskStore.getState().selectTask(task);
  useIngestionStore.setState({
    scans: new Map([['/sd', { root: '/sd', label: 'SD', recordings: [recording('/sd/A')], scanning: false }]]),
    selected: new Set(['/sd/A']),
    lastSubmitResults: [{ entryId: 'e', recordingName: 'A', stage: 'done', ok: true, nothingToUpload: false }],
  });
}

describe('a change of account or organisation', () => {
  it.each([
    ['another organisation', () => useSessionStore.getState().selectTenant('tenant-b')],
    ['sign-out', () => useSessionStore.getState().logout()],
    ['an expired session', async () => useSessionStore.getState().clearSession()],
  ])('after %s no task stays chosen and no selection or result stays', async (_, change) => {
    useSessionStore.setState({ session });
    pick();
    await change();
    expect(useTaskStore.getState().selectedTask).toBeNull();
    const ingestion = useIngestionStore.getState();
    expect(ingestion.selected.size).toBe(0);
    expect(ingestion.lastSubmitResults).toEqual([]);
    // The root stays, emptied until it is scanned again under the new account.
    expect(ingestion.scans.get('/sd')?.recordings).toEqual([]);
  });

  it('keeps the choice while the account and organisation stay', async () => {
    useSessionStore.setState({ session });
    pick();
    await useSessionStore.getState().selectTenant('tenant-a');
    expect(useTaskStore.getState().selectedTask).toBe(task);
    expect(useIngestionStore.getState().selected.size).toBe(1);
  });
});
