#pragma once
// Sign-in, session restore, sign-out, the session view and the organisation choice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/pipeline.hpp"
#include "command/command.hpp"
#include "auth/store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace tavik::auth {

// The argument `req` of `login`; "remember" absent means false.
struct LoginRequest {
    std::string username{};
    std::string password{};
    bool remember = false;

    static json::Expected<LoginRequest> from_json(const json::Value& v);
};
// Page-argument reading for `call.arg<LoginRequest>("req")`.
std::optional<std::string> read_arg(const json::Value& v, LoginRequest& out);

// The data of the sign-in and refresh replies.
struct LoginData {
    std::string access_token{};
    std::string refresh_token{};
    std::string expires{};  // RFC 3339
    std::string username{};
    std::optional<std::string> nickname{};
    std::optional<std::string> avatar{};
    std::vector<std::string> roles{};
    std::vector<std::string> permissions{};
    std::optional<std::string> tenant_id{};
    std::optional<std::string> tenant_name{};
    std::optional<std::string> tenant_code{};
    std::vector<Tenant> tenants{};

    static json::Expected<LoginData> from_json(const json::Value& v);
};

// The organisation-list reply: "items", absent meaning none.
struct TenantPage {
    std::vector<Tenant> items{};
    static json::Expected<TenantPage> from_json(const json::Value& v);
};

// Turns a sign-in reply into the stored session (an unparsable "expires" gives an expiry of
// now, so the token is unusable at once) and its view.
Result<SessionView> establish_session(AuthStore& auth, LoginData data, bool remember,
                                      const Clock& clock = real_clock());

Result<SessionView> login(AuthStore& auth, const api::ApiConfig& config, const api::HttpClient& http,
                          SessionBound& upload, const LoginRequest& req);
// Null when nothing is stored, or when the backend refuses the stored token (then signed out and
// the token deleted). A failed send leaves everything as it was.
Result<std::optional<SessionView>> restore_session(AuthStore& auth, const api::ApiConfig& config,
                                                   const api::HttpClient& http, SessionBound& upload);
Status logout(AuthStore& auth);
std::optional<SessionView> current_session(const AuthStore& auth);
// The user's organisations, else their own one, else the backend's first page of 200.
Result<std::vector<Tenant>> list_tenants(const AuthStore& auth, const api::ApiConfig& config,
                                         const api::HttpClient& http);
void set_active_tenant(AuthStore& auth, SessionBound& upload, std::string tenant_id);

// The command bodies.
command::Reply login_command(command::Call& call);
command::Reply restore_session_command(command::Call& call);
command::Reply logout_command(command::Call& call);
command::Reply current_session_command(command::Call& call);
command::Reply list_tenants_command(command::Call& call);
command::Reply set_active_tenant_command(command::Call& call);

}  // namespace tavik::auth
