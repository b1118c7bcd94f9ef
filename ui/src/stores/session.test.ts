import { beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({
  restoreSession: vi.fn(),
  login: vi.fn(),
  logout: vi.fn(),
  listTenants: vi.fn(),
  setActiveTenant: vi.fn(),
}));
vi.mock('../api/commands', () => api);

import type { SessionView } from '../api/types';
import { onAccountChange, selectActiveTenantName, selectNeedsTenant, useSessionStore, type SessionState } from './session';

const view = (username: string, activeTenantId: string | null, tenantName: string | null = null): SessionView => ({
  user: { username, tenantName },
  expiresAt: '2026-01-01T00:00:00+08:00',
  activeTenantId,
});

describe('SessionStore', () => {
  const changes = vi.fn();
  beforeEach(() => {
    useSessionStore.setState({ session: null, initializing: true, loading: false, tenants: [], lastTenantId: null });
    for (const f of Object.values(api)) f.mockReset();
    changes.mockReset();
  });
  onAccountChange(changes);

  it.each([
    ['a restored session', async () => view('a', 't1'), view('a', 't1')],
    ['nothing to restore', async () => null, null],
    ['a failed restore', async () => Promise.reject({ code: 'KEYRING', message: 'x' }), null],
  ])('initialize with %s', async (_, answer, expected) => {
    api.restoreSession.mockImplementation(answer);
    await useSessionStore.getState().initialize();
    expect(useSessionStore.getState()).toMatchObject({ session: expected, initializing: false });
  });

  it('a new sign-in drops the previous organisation list and resets per-account screens', async () => {
    useSessionStore.setState({ session: null, tenants: [{ id: 'old', name: 'Old Org' }] });
    api.login.mockResolvedValue(view('b', null));
    await useSessionStore.getState().login({ username: 'b', password: 'p', remember: true });
    expect(api.login).toHaveBeenCalledWith({ username: 'b', password: 'p', remember: true });
    expect(useSessionStore.getState()).toMatchObject({ tenants: [], loading: false });
    expect(changes).toHaveBeenCalledTimes(1);
  });

  it('a failed sign-in is passed on and leaves the session alone', async () => {
    useSessionStore.setState({ session: null });
    api.login.mockRejectedValue({ code: 'AUTH', message: 'authentication failed: x' });
    await expect(useSessionStore.getState().login({ username: 'b', password: 'p', remember: false })).rejects.toMatchObject({
      code: 'AUTH',
    });
    expect(useSessionStore.getState()).toMatchObject({ session: null, loading: false });
    expect(changes).not.toHaveBeenCalled();
  });

  it('signs out the page even when the command fails', async () => {
    useSessionStore.setState({ session: view('a', 't1'), tenants: [{ id: 't1', name: 'One' }] });
    api.logout.mockRejectedValue({ code: 'KEYRING', message: 'x' });
    await expect(useSessionStore.getState().logout()).rejects.toBeDefined();
    expect(useSessionStore.getState()).toMatchObject({ session: null, tenants: [] });
    expect(changes).toHaveBeenCalledTimes(1);
  });

  it('choosing an organisation changes only the active id, and counts as an account change', async () => {
    const before = view('a', null);
    useSessionStore.setState({ session: before });
    api.setActiveTenant.mockResolvedValue(null);
    await useSessionStore.getState().selectTenant('t2');
    expect(api.setActiveTenant).toHaveBeenCalledWith('t2');
    expect(useSessionStore.getState().session).toEqual({ ...before, activeTenantId: 't2' });
    expect(changes).toHaveBeenCalledTimes(1);
    api.setActiveTenant.mockRejectedValue({ code: 'NETWORK', message: 'x' });
    await expect(useSessionStore.getState().selectTenant('t3')).rejects.toBeDefined();
    expect(useSessionStore.getState().session?.activeTenantId).toBe('t2');
  });

  it('remembers the organisation last active across a sign-out and a new sign-in without one', async () => {
    useSessionStore.setState({ session: view('a', null) });
    api.setActiveTenant.mockResolvedValue(null);
    await useSessionStore.getState().selectTenant('t2');
    api.logout.mockResolvedValue(null);
    await useSessionStore.getState().logout();
    expect(useSessionStore.getState().lastTenantId).toBe('t2');
    api.login.mockResolvedValue(view('a', null));
    await useSessionStore.getState().login({ username: 'a', password: 'p', remember: true });
    expect(useSessionStore.getState().lastTenantId).toBe('t2');
    // An account with its own organisation makes that the last one.
    api.login.mockResolvedValue(view('b', 't5'));
    await useSessionStore.getState().login({ username: 'b', password: 'p', remember: true });
    expect(useSessionStore.getState().lastTenantId).toBe('t5');
  });

  it.each([
    ['signed out', null, [], false, undefined],
    ['no active organisation', view('a', null, 'Own'), [], true, undefined],
    ['the name from the loaded list', view('a', 't2', 'Own'), [{ id: 't2', name: 'Listed' }], false, 'Listed'],
    ['the user organisation when the list lacks it', view('a', 't2', 'Own'), [{ id: 't9', name: 'Other' }], false, 'Own'],
    ['none at all', view('a', 't2', null), [], false, undefined],
  ])('derived values: %s', (_, session, tenants, needs, name) => {
    const state = { session, tenants } as unknown as SessionState;
    expect(selectNeedsTenant(state)).toBe(needs);
    expect(selectActiveTenantName(state)).toBe(name);
  });
});
