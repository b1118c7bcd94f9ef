import { create } from 'zustand';

import * as api from '../api/commands';
import type { LoginRequest, SessionView, Tenant } from '../api/types';
import { setCredentialsExpiredHandler } from '../errors';

export interface SessionState {
  session: SessionView | null;
  initializing: boolean;
  loading: boolean;
  tenants: Tenant[];
  /**
   * The organisation that was last active in this page's life, kept across sign-out and a new
   * sign-in: the one whose uploads and submits may still be running. None until one is active.
   */
  lastTenantId: string | null;
  initialize(): Promise<void>;
  login(values: LoginRequest): Promise<SessionView>;
  logout(): Promise<void>;
  loadTenants(): Promise<Tenant[]>;
  selectTenant(tenantId: string): Promise<void>;
  /** Drops the page's session (an expired one); the organisation list stays. */
  clearSession(): void;
}

// Screens that keep per-account selections and results (tasks, ingestion) register here and
// are reset whenever the signed-in account or its organisation changes, or on sign-out.
type AccountListener = () => void;
const accountListeners = new Set<AccountListener>();

export function onAccountChange(listener: AccountListener): () => void {
  accountListeners.add(listener);
  return () => accountListeners.delete(listener);
}

const accountKey = (s: SessionView | null) => (s ? `${s.user.username}\u0000${s.activeTenantId ?? ''}` : '');

export const useSessionStore = create<SessionState>()((set, get) => {
  // Every change of session goes through here, so a change of account is never missed.
  const setSession = (session: SessionView | null, extra: Partial<SessionState> = {}) => {
    const before = accountKey(get().session);
    set({ session, lastTenantId: session?.activeTenantId ?? get().lastTenantId, ...extra });
    if (accountKey(session) !== before) for (const l of [...accountListeners]) l();
  };
  return {
    session: null,
    initializing: true,
    loading: false,
    tenants: [],
    lastTenantId: null,

    async initialize() {
      try {
        setSession(await api.restoreSession());
      } catch {
        setSession(null);
      } finally {
        set({ initializing: false });
      }
    },

    async login(values) {
      set({ loading: true });
      try {
        const session = await api.login(values);
        // A new sign-in never sees the previous account's organisations.
        setSession(session, { tenants: [] });
        return session;
      } finally {
        set({ loading: false });
      }
    },

    async logout() {
      try {
        await api.logout();
      } finally {
        setSession(null, { tenants: [] });
      }
    },

    async loadTenants() {
      const tenants = await api.listTenants();
      set({ tenants });
      return tenants;
    },

    async selectTenant(tenantId) {
      await api.setActiveTenant(tenantId);
      const session = get().session;
      if (session) setSession({ ...session, activeTenantId: tenantId });
    },

    clearSession() {
      setSession(null);
    },
  };
});

setCredentialsExpiredHandler(() => useSessionStore.getState().clearSession());

export const selectNeedsTenant = (s: SessionState) => s.session !== null && s.session.activeTenantId == null;

export function selectActiveTenantName(s: SessionState): string | undefined {
  const session = s.session;
  if (!session || session.activeTenantId == null) return undefined;
  const found = s.tenants.find((t) => t.id === session.activeTenantId);
  return found?.name ?? session.user.tenantName ?? undefined;
}
