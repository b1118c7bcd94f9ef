#pragma once
// The session store (state `auth`): who is signed in, their access token and organisations, and
// the active organisation. The refresh token never lives here: it is kept in the credential store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/session.hpp"
#include "auth/credential_store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/time.hpp"

namespace tavik::auth {

// An organisation. Read: "id" required, "name" empty when absent, "code" optional.
struct Tenant {
    std::string id{};
    std::string name{};
    std::optional<std::string> code{};

    static json::Expected<Tenant> from_json(const json::Value& v);
    // {"id","name","code"}, all three always written.
    nlohmann::ordered_json to_json() const;
    bool operator==(const Tenant&) const = default;
};

struct UserInfo {
    std::string username{};
    std::string nickname{};
    std::string avatar{};
    std::vector<std::string> roles{};
    std::vector<std::string> permissions{};
    std::optional<std::string> tenant_id{};
    std::optional<std::string> tenant_name{};
    std::optional<std::string> tenant_code{};
    std::vector<Tenant> tenants{};

    // camelCase keys in declared order; absent texts as null.
    nlohmann::ordered_json to_json() const;
    bool operator==(const UserInfo&) const = default;
};

// The session as the page sees it: no token.
struct SessionView {
    UserInfo user{};
    std::int64_t expires_at = 0;
    std::optional<std::string> active_tenant_id{};

    // {"user", "expiresAt", "activeTenantId"} in that order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const SessionView&) const = default;
};

// What keeps state tied to the session and organisation (the upload side's storage choice and
// temporary credentials): told to forget it after sign-in, session restore and every
// organisation change. The upload manager implements it; set-up registers it as a state.
class SessionBound {
public:
    virtual ~SessionBound() = default;
    virtual void reset_upload_credentials() = 0;
};

class AuthStore final : public api::SessionTokens {
public:
    // `clock` decides token expiry; it must outlive the store.
    explicit AuthStore(std::shared_ptr<CredentialStore> credentials, const Clock& clock = real_clock());
    AuthStore(const AuthStore&) = delete;
    AuthStore& operator=(const AuthStore&) = delete;

    // The access token while it is usable: absent when signed out or when
    // expires_at - 60 <= now (whole Unix seconds).
    std::optional<std::string> access_token() const override;
    // The session without its token, expired or not; absent when signed out.
    std::optional<SessionView> snapshot_session() const;
    std::optional<std::string> active_tenant_id() const;
    // Signed in: replaces the active organisation (unchecked, may be empty). Signed out: nothing.
    void set_active_tenant_id(std::string tenant_id);

    // Keeps or forgets the refresh token first (remember false: delete it; remember true with a
    // token: write it; remember true without one: leave the entry alone), then replaces the
    // session; the active organisation becomes the user's own. A credential failure leaves the
    // session as it was.
    Status store_session(std::string access_token, std::string_view refresh_token, UserInfo user,
                         std::int64_t expires_at, bool remember);
    // Signs out, then deletes the stored refresh token; the session is gone even when that fails.
    Status clear_session();

    Result<std::optional<std::string>> read_refresh_token();
    Status delete_refresh_token();

private:
    struct Session {
        std::string access_token;
        UserInfo user;
        std::optional<std::string> active_tenant_id;
        std::int64_t expires_at = 0;
    };

    Status credential_entry();

    std::shared_ptr<CredentialStore> credentials_;
    const Clock& clock_;
    mutable runtime::RwLock lock_;
    std::optional<Session> session_;
};

}  // namespace tavik::auth
