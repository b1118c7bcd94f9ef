/*
 * Implements sign-in, refresh-based session restore, sign-out, the organisation list and
 * organisation choice, plus the page-facing command bodies that wrap them. Backend replies are
 * parsed into LoginData, which establish_session turns into the stored session and the SessionView
 * returned to the page. Login and restore call reset_upload_credentials on the SessionBound side
 * only after storing succeeded, and an organisation change always calls it. Command bodies fetch
 * their shared states under the names "auth", "config", "http" and "uploadManager".
 */
#include "auth/commands.hpp"

namespace tavik::auth {

// Username and password must be present, and a missing "remember" becomes false. finish returns
// either the built request or the reader's error.
json::Expected<LoginRequest> LoginRequest::from_json(const json::Value& v) {
    json::ObjectReader r(v, "LoginRequest");
    LoginRequest req{
        .username = r.req<std::string>("username"),
        .password = r.req<std::string>("password"),
        .remember = r.opt_or<bool>("remember", false),
    };
    return r.finish(std::move(req));
}

// On failure the reader's message is returned and out is left untouched; nullopt signals success.
std::optional<std::string> read_arg(const json::Value& v, LoginRequest& out) {
    auto r = json::read<LoginRequest>(v);
    if (!r) return r.error().message;
    out = std::move(*r);
    return std::nullopt;
}

json::Expected<LoginData> LoginData::from_json(const json::Value& v) {
    json::ObjectReader r(v, "LoginData");
    // The token fields use camelCase keys while the organisation fields use snake_case, and both
    // must match the backend reply exactly. Only accessToken and expires are required; everything
    // else may be absent.
    LoginData d{
        .access_token = r.req<std::string>("accessToken"),
        .refresh_token = r.opt_or<std::string>("refreshToken", {}),
        .expires = r.req<std::string>("expires"),
        .username = r.opt_or<std::string>("username", {}),
        .nickname = r.opt<std::string>("nickname"),
        .avatar = r.opt<std::string>("avatar"),
        .roles = r.list<std::string>("roles"),
        .permissions = r.list<std::string>("permissions"),
        .tenant_id = r.opt<std::string>("tenant_id"),
        .tenant_name = r.opt<std::string>("tenant_name"),
        .tenant_code = r.opt<std::string>("tenant_code"),
        .tenants = r.list<Tenant>("tenants"),
    };
    return r.finish(std::move(d));
}

json::Expected<TenantPage> TenantPage::from_json(const json::Value& v) {
    json::ObjectReader r(v, "TenantPage");
    TenantPage p{.items = r.list<Tenant>("items")};
    return r.finish(std::move(p));
}

Result<SessionView> establish_session(AuthStore& auth, LoginData data, bool remember, const Clock& clock) {
    auto parsed = parse_rfc3339(data.expires);
    // The clock is a parameter, so the fallback value is whatever the passed clock reports. Login
    // and restore both use the default clock.
    std::int64_t expires_at = parsed ? parsed->seconds : unix_seconds_now(clock);

    // An absent or empty nickname falls back to the username, so nickname "" with username "u1"
    // gives "u1". An absent avatar becomes an empty string.
    UserInfo user{
        .username = data.username,
        .nickname = data.nickname && !data.nickname->empty() ? *data.nickname : data.username,
        .avatar = data.avatar.value_or(std::string()),
        .roles = std::move(data.roles),
        .permissions = std::move(data.permissions),
        .tenant_id = std::move(data.tenant_id),
        .tenant_name = std::move(data.tenant_name),
        .tenant_code = std::move(data.tenant_code),
        .tenants = std::move(data.tenants),
    };
    // The view is filled from user before user is moved into the store below. Swapping the two
    // steps would build the view from a moved-from object.
    SessionView view{.user = user, .expires_at = expires_at, .active_tenant_id = user.tenant_id};
    // The access token and user are moved in, but the refresh token is not. If storing fails, the
    // error is returned and no view reaches the caller.
    if (auto st = auth.store_session(std::move(data.access_token), data.refresh_token, std::move(user), expires_at,
                                     remember);
        !st)
        return fail(std::move(st.error()));
    return view;
}

Result<SessionView> login(AuthStore& auth, const api::ApiConfig& config, const api::HttpClient& http,
                          SessionBound& upload, const LoginRequest& req) {
    // The sign-in goes as a form body without a bearer token, and send_api receives nullptr
    // instead of the store.
    api::ApiCall call{
        .method = api::Method::Post,
        .path = "/auth/login",
        .bearer = false,
        .form = api::QueryPairs{{"username", req.username}, {"password", req.password}},
    };
    auto response = api::send_api(http, config.base_url, nullptr, call);
    if (!response) return fail(std::move(response.error()));
    auto data = api::parse_auth_response<LoginData>(*response);
    if (!data) return fail(std::move(data.error()));
    auto view = establish_session(auth, std::move(*data), req.remember);
    if (!view) return fail(std::move(view.error()));
    // Upload credentials are reset only after the session was stored. Any earlier failure returns
    // before touching the upload side.
    upload.reset_upload_credentials();
    return view;
}

Result<std::optional<SessionView>> restore_session(AuthStore& auth, const api::ApiConfig& config,
                                                   const api::HttpClient& http, SessionBound& upload) {
    // A read error fails the command, and no stored token gives null without any network call.
    auto token = auth.read_refresh_token();
    if (!token) return fail(std::move(token.error()));
    if (!*token) return std::optional<SessionView>();

    nlohmann::ordered_json body;
    // The stored refresh token is sent in a JSON body and is also listed in the call's secrets.
    body["refresh_token"] = **token;
    api::ApiCall call{.method = api::Method::Post,
                      .path = "/auth/refresh",
                      .bearer = false,
                      .json = std::move(body),
                      .secrets = {**token}};
    // A failed send changes nothing, so a later restore can try again.
    auto response = api::send_api(http, config.base_url, nullptr, call);
    if (!response) return fail(std::move(response.error()));

    auto data = api::parse_auth_response<LoginData>(*response);
    if (!data) {
        // Any reply that does not sign in is a refusal: forget the remembered sign-in.
        (void)auth.clear_session();
        return std::optional<SessionView>();
    }
    // A refreshed session is always stored with remember set to true.
    auto view = establish_session(auth, std::move(*data), true);
    if (!view) return fail(std::move(view.error()));
    upload.reset_upload_credentials();
    return std::optional<SessionView>(std::move(*view));
}

Status logout(AuthStore& auth) { return auth.clear_session(); }

std::optional<SessionView> current_session(const AuthStore& auth) { return auth.snapshot_session(); }

Result<std::vector<Tenant>> list_tenants(const AuthStore& auth, const api::ApiConfig& config,
                                         const api::HttpClient& http) {
    auto session = auth.snapshot_session();
    // Without a session no request is made, and the caller gets credentials_expired.
    if (!session) return fail(AppError::credentials_expired());
    const UserInfo& user = session->user;
    if (!user.tenants.empty()) return user.tenants;
    // Both id and name are needed here. A user with tenant_id "t1" and tenant_name "N" but an
    // empty tenants list gets one entry built locally, keeping tenant_code even when it is absent.
    if (user.tenant_id && user.tenant_name)
        return std::vector<Tenant>{Tenant{*user.tenant_id, *user.tenant_name, user.tenant_code}};

    api::ApiCall call{.path = "/tenant/", .query = {{"page", "1"}, {"page_size", "200"}}};
    // Unlike login and refresh, this call passes the store rather than nullptr.
    auto page = api::call_api<TenantPage>(http, config.base_url, &auth, call);
    if (!page) return fail(std::move(page.error()));
    return std::move(page->items);
}

void set_active_tenant(AuthStore& auth, SessionBound& upload, std::string tenant_id) {
    // The upload credentials are reset after the id is stored, in every case.
    auth.set_active_tenant_id(std::move(tenant_id));
    upload.reset_upload_credentials();
}

// ---- command bodies ------------------------------------------------------------------------------

namespace {

// An absent session becomes JSON null, which is what restore_session and current_session send when
// signed out.
nlohmann::ordered_json view_or_null(const std::optional<SessionView>& view) {
    return view ? view->to_json() : nlohmann::ordered_json(nullptr);
}

}  // namespace

command::Reply login_command(command::Call& call) {
    TAVIK_ARG(req, call.arg<LoginRequest>("req"));
    TAVIK_STATE(auth, call.state<AuthStore>("auth"));
    TAVIK_STATE(config, call.state<api::ApiConfig>("config"));
    TAVIK_STATE(http, call.state<api::HttpClient>("http"));
    TAVIK_STATE(manager, call.state<SessionBound>("uploadManager"));
    auto view = login(*auth, *config, *http, *manager, req);
    if (!view) return command::Reply(view.error());
    return command::Reply(view->to_json());
}

command::Reply restore_session_command(command::Call& call) {
    TAVIK_STATE(auth, call.state<AuthStore>("auth"));
    TAVIK_STATE(config, call.state<api::ApiConfig>("config"));
    TAVIK_STATE(http, call.state<api::HttpClient>("http"));
    TAVIK_STATE(manager, call.state<SessionBound>("uploadManager"));
    auto view = restore_session(*auth, *config, *http, *manager);
    if (!view) return command::Reply(view.error());
    return command::Reply(view_or_null(*view));
}

command::Reply logout_command(command::Call& call) {
    TAVIK_STATE(auth, call.state<AuthStore>("auth"));
    return command::Reply(logout(*auth));
}

command::Reply current_session_command(command::Call& call) {
    TAVIK_STATE(auth, call.state<AuthStore>("auth"));
    return command::Reply(view_or_null(current_session(*auth)));
}

command::Reply list_tenants_command(command::Call& call) {
    TAVIK_STATE(auth, call.state<AuthStore>("auth"));
    TAVIK_STATE(config, call.state<api::ApiConfig>("config"));
    TAVIK_STATE(http, call.state<api::HttpClient>("http"));
    auto tenants = list_tenants(*auth, *config, *http);
    if (!tenants) return command::Reply(tenants.error());
    auto list = nlohmann::ordered_json::array();
    for (const auto& t : *tenants) list.push_back(t.to_json());
    return command::Reply(std::move(list));
}

command::Reply set_active_tenant_command(command::Call& call) {
    TAVIK_ARG(tenant_id, call.arg<std::string>("tenantId"));
    TAVIK_STATE(auth, call.state<AuthStore>("auth"));
    TAVIK_STATE(manager, call.state<SessionBound>("uploadManager"));
    set_active_tenant(*auth, *manager, std::move(tenant_id));
    // Success replies with JSON null.
    return command::Reply(nlohmann::json(nullptr));
}

}  // namespace tavik::auth
