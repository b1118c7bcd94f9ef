/*
 * Implements the session store: JSON writers for tenants, users and the session view, and
 * AuthStore, which keeps the signed-in session behind a read-write lock and the refresh token in a
 * CredentialStore. Readers take the read lock and copy out what they return, and writers take the
 * write lock. In this file each get, set or delete on the credential store is preceded by
 * credential_entry, so a refusal to open the entry stops the call before the secret is touched. A
 * missing entry counts as "no token" on read and as success on delete.
 */
#include "auth/store.hpp"

namespace tavik::auth {

namespace {

// An absent text becomes JSON null, so the key is still written.
nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// Only the store's message text is carried over; the CredentialError kind is dropped.
AppError keyring(const CredentialError& e) { return AppError::keyring(e.text); }

}  // namespace

json::Expected<Tenant> Tenant::from_json(const json::Value& v) {
    json::ObjectReader r(v, "Tenant");
    Tenant t{
        .id = r.req<std::string>("id"),
        .name = r.opt_or<std::string>("name", {}),
        .code = r.opt<std::string>("code"),
    };
    return r.finish(std::move(t));
}

nlohmann::ordered_json Tenant::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["name"] = name;
    j["code"] = opt_text(code);
    return j;
}

nlohmann::ordered_json UserInfo::to_json() const {
    nlohmann::ordered_json j;
    j["username"] = username;
    j["nickname"] = nickname;
    j["avatar"] = avatar;
    j["roles"] = roles;
    j["permissions"] = permissions;
    j["tenantId"] = opt_text(tenant_id);
    j["tenantName"] = opt_text(tenant_name);
    j["tenantCode"] = opt_text(tenant_code);
    auto list = nlohmann::ordered_json::array();
    for (const auto& t : tenants) list.push_back(t.to_json());
    j["tenants"] = std::move(list);
    return j;
}

nlohmann::ordered_json SessionView::to_json() const {
    nlohmann::ordered_json j;
    j["user"] = user.to_json();
    j["expiresAt"] = expires_at;
    j["activeTenantId"] = opt_text(active_tenant_id);
    return j;
}

AuthStore::AuthStore(std::shared_ptr<CredentialStore> credentials, const Clock& clock)
    : credentials_(std::move(credentials)), clock_(clock) {}

std::optional<std::string> AuthStore::access_token() const {
    auto guard = lock_.read();
    if (!session_) return std::nullopt;
    std::int64_t now = unix_seconds_now(clock_);
    // Example: with expires_at 1000 the token is returned up to now 939 and withheld from 940 on,
    // so it is never handed out in its last 60 seconds.
    if (session_->expires_at - 60 <= now) return std::nullopt;
    return session_->access_token;
}

std::optional<SessionView> AuthStore::snapshot_session() const {
    auto guard = lock_.read();
    if (!session_) return std::nullopt;
    // Copied under the read lock, so the view stays consistent after the lock is released; the
    // access token is left out.
    return SessionView{session_->user, session_->expires_at, session_->active_tenant_id};
}

std::optional<std::string> AuthStore::active_tenant_id() const {
    auto guard = lock_.read();
    if (!session_) return std::nullopt;
    return session_->active_tenant_id;
}

void AuthStore::set_active_tenant_id(std::string tenant_id) {
    auto guard = lock_.write();
    // Signed out, the call does nothing and no session is created.
    if (session_) session_->active_tenant_id = std::move(tenant_id);
}

Status AuthStore::store_session(std::string access_token, std::string_view refresh_token, UserInfo user,
                                std::int64_t expires_at, bool remember) {
    // The credential store is called outside the session lock.
    if (!remember) {
        // Deleting when nothing is stored counts as success, so a sign-in without remember works
        // on a fresh keyring.
        if (auto st = delete_refresh_token(); !st) return st;
    } else if (!refresh_token.empty()) {
        // An empty token with remember set skips this branch and leaves any stored entry as it
        // was.
        if (auto st = credential_entry(); !st) return st;
        if (auto w = credentials_->set_secret(refresh_token); !w) return fail(keyring(w.error()));
    }
    Session s{
        .access_token = std::move(access_token),
        .user = std::move(user),
        .active_tenant_id = std::nullopt,
        .expires_at = expires_at,
    };
    // The active organisation starts as the user's own tenant_id, or nullopt when the user has
    // none.
    s.active_tenant_id = s.user.tenant_id;
    // The lock is taken only after the credential step, so an early return leaves session_
    // untouched and the keyring calls never run under the lock.
    auto guard = lock_.write();
    session_ = std::move(s);
    return {};
}

Status AuthStore::clear_session() {
    {
        auto guard = lock_.write();
        session_.reset();
    }
    return delete_refresh_token();
}

Status AuthStore::credential_entry() {
    if (auto e = credentials_->open_entry(); !e) return fail(keyring(e.error()));
    return {};
}

Result<std::optional<std::string>> AuthStore::read_refresh_token() {
    if (auto st = credential_entry(); !st) return fail(st.error());
    auto secret = credentials_->get_secret();
    if (secret) return std::optional<std::string>(std::move(*secret));
    // NoEntry becomes an empty optional, so callers can tell "no stored token" apart from a
    // keyring failure.
    if (secret.error().kind == CredentialError::Kind::NoEntry) return std::optional<std::string>();
    return fail(keyring(secret.error()));
}

Status AuthStore::delete_refresh_token() {
    if (auto st = credential_entry(); !st) return st;
    auto d = credentials_->delete_secret();
    // A missing token counts as deleted, so repeated sign-outs succeed.
    if (d || d.error().kind == CredentialError::Kind::NoEntry) return {};
    return fail(keyring(d.error()));
}

}  // namespace tavik::auth
