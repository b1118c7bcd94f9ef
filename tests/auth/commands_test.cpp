/*
 * Tests the auth session functions (login, restore_session, establish_session, list_tenants,
 * set_active_tenant) against a ScriptedServer standing in for the backend. The Fixture builds the
 * server, a credential double that can be told to fail, an AuthStore over it, an HttpClient, a
 * TosClient and an UploadManager, and points config.base_url at the server's origin. Tests check
 * the raw requests the server recorded, how many connections it saw, what secret the credential
 * double holds afterwards, and whether the TosClient's storage choice was cleared.
 */
#include <gtest/gtest.h>

#include "api/scripted_server.hpp"
#include "command/command.hpp"
#include "auth/commands.hpp"
#include "auth/credential_double.hpp"
#include "core/log.hpp"
#include "shell/headless/headless_shell.hpp"
#include "upload/manager.hpp"

using namespace tavik;
using namespace tavik::auth;
using tavik::testing::FailingCredentialStore;
using tavik::testing::http_reply;
using tavik::testing::ScriptedReply;
using tavik::testing::ScriptedServer;

namespace {

// Eight hours ahead of UTC, this is 2099-01-01T00:00:00Z, which is the seconds value on the next
// line.
constexpr const char* kFarExpiry = "2099-01-01T08:00:00+08:00";
// 129 years with 32 leap days make 47117 days; 47117 × 86400 = 4070908800.
constexpr std::int64_t kFarExpirySeconds = 4070908800;

// The reply wraps the sign-in data in a code 0 envelope; an empty refresh_token leaves the key out
// entirely, and extra is pasted in before the closing brace.
std::string login_reply(std::string_view refresh_token = "rt-new", std::string_view extra = "") {
    std::string data = R"({"accessToken":"at-1","expires":")" + std::string(kFarExpiry) +
                       R"(","username":"op","nickname":"","roles":["collector"],"tenant_id":"t1","tenant_name":"One")";
    if (!refresh_token.empty()) data += R"(,"refreshToken":")" + std::string(refresh_token) + "\"";
    data += std::string(extra) + "}";
    return R"({"code":0,"msg":"success","data":)" + data + "}";
}

// The session commands against a scripted backend, with the upload side they reset.
struct Fixture {
    // The server is the first member, so it is listening before config.base_url is set to its
    // origin in the body.
    explicit Fixture(std::vector<ScriptedReply> replies) : server(std::move(replies)) {
        config.base_url = server.origin();
        // Logging goes nowhere: no folder and no console.
        log::init({.log_dir = {}, .console = log::Console::None});
    }
    ~Fixture() { log::shutdown(); }

    ScriptedServer server;
    shell::HeadlessShell shell{std::nullopt};
    command::StateRegistry states;
    // The job runner calls each job at once on the calling thread.
    command::Context ctx{shell, states, [](std::function<void()> job) { job(); }};
    std::shared_ptr<FailingCredentialStore> creds = std::make_shared<FailingCredentialStore>();
    std::shared_ptr<AuthStore> auth = std::make_shared<AuthStore>(creds);
    api::ApiConfig config;
    api::HttpClient http = *api::HttpClient::build();
    std::shared_ptr<upload::TosClient> tos = std::make_shared<upload::TosClient>(config.base_url, http, auth);
    upload::UploadManager manager{ctx.shell, ctx.workers(), config.base_url, tos, http, auth, nullptr, nullptr};

    // Signs in as "op" with password "pw"; remember decides whether the refresh token is kept.
    Result<SessionView> login(bool remember) {
        return auth::login(*auth, config, http, manager, {"op", "pw", remember});
    }
    Result<std::optional<SessionView>> restore() { return restore_session(*auth, config, http, manager); }
};

}  // namespace

TEST(LoginTest, SignsInSendsTheFormAndForgetsTheStorageChoice) {
    Fixture f({http_reply(200, "OK", login_reply())});
    f.tos->select_storage_config("cfg-1");
    // The space, "&" and "=" in the form fields check the URL encoding of the request body.
    auto view = auth::login(*f.auth, f.config, f.http, f.manager, {"op erator", "p&w=1", true});
    ASSERT_TRUE(view.has_value()) << view.error();
    // An empty nickname in the reply falls back to the username.
    EXPECT_EQ(view->user.nickname, "op");  // empty nickname: the username
    EXPECT_EQ(view->user.avatar, "");
    EXPECT_EQ(view->expires_at, kFarExpirySeconds);
    EXPECT_EQ(view->active_tenant_id, "t1");
    EXPECT_EQ(f.auth->access_token(), "at-1");
    // remember is true, so the reply's refresh token is stored in the credential double.
    EXPECT_EQ(f.creds->secret, "rt-new");
    EXPECT_FALSE(f.tos->selected_storage_config().has_value());

    auto sent = f.server.requests().at(0);
    EXPECT_TRUE(sent.starts_with("POST /api/v1/auth/login HTTP/1.1")) << sent;
    EXPECT_NE(sent.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    // The login request carries no Authorization header.
    EXPECT_EQ(sent.find("Authorization"), std::string::npos);
    // The space becomes "+", and "&" and "=" become %26 and %3D, so p&w=1 cannot split into extra
    // fields.
    EXPECT_TRUE(sent.ends_with("\r\n\r\nusername=op+erator&password=p%26w%3D1")) << sent;
}

TEST(LoginTest, RememberDecidesTheStoredToken) {
    {
        Fixture f({http_reply(200, "OK", login_reply())});
        f.creds->secret = "rt-earlier";
        ASSERT_TRUE(f.login(false));
        // remember false deletes a token stored earlier.
        EXPECT_FALSE(f.creds->secret.has_value());
    }
    {
        Fixture f({http_reply(200, "OK", login_reply(""))});
        f.creds->secret = "rt-earlier";
        ASSERT_TRUE(f.login(true));
        EXPECT_EQ(f.creds->secret, "rt-earlier");
        // With no refresh token in the reply, remember true keeps the earlier token and never
        // writes to the store.
        EXPECT_EQ(f.creds->sets, 0);
    }
}

TEST(LoginTest, FailuresLeaveTheSessionAsItWas) {
    Fixture f({http_reply(200, "OK", login_reply()), http_reply(200, "OK", R"({"code":401,"msg":"wrong password"})"),
               http_reply(200, "OK", login_reply("rt-2"))});
    ASSERT_TRUE(f.login(true));
    // The HTTP status is 200, but envelope code 401 makes this a refusal carrying the backend's
    // msg.
    auto refused = f.login(true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "authentication failed: wrong password");

    // The third login, with remember false, must delete the stored token; the failing delete turns
    // it into a KEYRING error.
    f.creds->delete_fails = CredentialError::no_storage_access("locked");
    auto keyring = f.login(false);
    ASSERT_FALSE(keyring.has_value());
    EXPECT_EQ(keyring.error().code(), "KEYRING");
    // Both failures leave the first session's access token and refresh token in place.
    EXPECT_EQ(f.auth->access_token(), "at-1");
    EXPECT_EQ(f.creds->secret, "rt-new");
}

TEST(LoginTest, ExpiryTextDecidesTheExpiry) {
    const struct {
        const char* expires;
        std::optional<std::int64_t> seconds;  // none: now
    } cases[] = {
        {"2030-01-01T08:00:00+08:00", 1893456000},
        {"2030-01-01 00:00:00.999Z", 1893456000},
        {"2030-01-01t00:00:00z", 1893456000},
        {"2030-01-01T00:00:00", std::nullopt},
        {"", std::nullopt},
        {"1893456000", std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f({});
        LoginData d{.access_token = "a", .refresh_token = "", .expires = c.expires};
        // When the text is not read, the expiry must fall between this moment and the check just
        // after the call.
        auto before = unix_seconds_now();
        auto view = establish_session(*f.auth, d, false);
        ASSERT_TRUE(view.has_value());
        if (c.seconds) {
            EXPECT_EQ(view->expires_at, *c.seconds) << c.expires;
        } else {
            EXPECT_GE(view->expires_at, before) << c.expires;
            EXPECT_LE(view->expires_at, unix_seconds_now()) << c.expires;
            // A session that expires now reports no access token.
            EXPECT_FALSE(f.auth->access_token().has_value());
        }
    }
}

TEST(LoginTest, SignInReplyShapes) {
    const std::pair<const char*, const char*> refused[] = {
        {R"({"expires":"x"})", "missing field `accessToken`"},
        {R"({"accessToken":"a"})", "missing field `expires`"},
        {R"({"accessToken":"a","expires":"x","refreshToken":null})", "invalid type: null, expected a string"},
        {R"({"accessToken":"a","expires":"x","tenants":[{"name":"n"}]})", "missing field `id`"},
        {R"({"accessToken":"a","expires":"x","tenants":[{"id":5}]})", "invalid type: integer `5`, expected a string"},
    };
    // Each reply is read alone and refused with the reader's message for its first fault.
    for (const auto& [text, message] : refused) {
        auto v = json::parse(text);
        auto d = json::read<LoginData>(*v);
        ASSERT_FALSE(d.has_value()) << text;
        EXPECT_EQ(d.error().message, message);
    }
    auto ok = json::parse_as<LoginData>(
        R"({"accessToken":"a","expires":"x","nickname":null,"tenant_code":null,"tenants":[{"id":"t","code":null}],"other":1})");
    ASSERT_TRUE(ok.has_value()) << ok.error().full();
    // The missing tenant name reads as "" and the null code as no code.
    EXPECT_EQ(ok->tenants.at(0), (Tenant{"t", "", std::nullopt}));

    LoginRequest req;
    EXPECT_EQ(read_arg(command::args_of({{"password", "p"}}), req), "missing field `username`");
    // read_arg returns nullopt on success; the unknown key x is ignored.
    EXPECT_EQ(read_arg(command::args_of({{"username", "u"}, {"password", "p"}, {"x", 1}}), req), std::nullopt);
    // remember defaults to false when absent.
    EXPECT_FALSE(req.remember);
}

TEST(RestoreTest, AcceptedReplacesTheTokenOnlyWhenANewOneComes) {
    Fixture f({http_reply(200, "OK", login_reply("rt-2")), http_reply(200, "OK", login_reply(""))});
    f.creds->secret = "rt-1";
    f.tos->select_storage_config("cfg");
    auto view = f.restore();
    // The first reply carries rt-2, so the stored rt-1 is replaced.
    ASSERT_TRUE(view.has_value()) << view.error();
    ASSERT_TRUE(view->has_value());
    EXPECT_EQ((*view)->user.username, "op");
    EXPECT_EQ(f.creds->secret, "rt-2");
    EXPECT_FALSE(f.tos->selected_storage_config().has_value());
    auto sent = f.server.requests().at(0);
    EXPECT_TRUE(sent.starts_with("POST /api/v1/auth/refresh HTTP/1.1")) << sent;
    // The refresh request sends the stored token as a JSON body.
    EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"refresh_token\":\"rt-1\"}")) << sent;

    // The second reply has no refresh token, so rt-2 stays stored.
    ASSERT_TRUE(f.restore().value().has_value());
    EXPECT_EQ(f.creds->secret, "rt-2");
}

// Every reply that does not sign in counts as a refusal: signed out, token deleted, null.
TEST(RestoreTest, RefusalsSignOutAndForgetTheToken) {
    // Envelope refusals with HTTP 200, a non-JSON proxy page with 502, an envelope without data,
    // and a body cut short of its declared 500 bytes.
    const struct {
        const char* label;
        ScriptedReply reply;
    } cases[] = {
        {"envelope 401", http_reply(200, "OK", R"({"code":401,"msg":"x"})")},
        {"envelope 500", http_reply(200, "OK", R"({"code":500,"msg":"x"})")},
        {"proxy page", http_reply(502, "Bad Gateway", "<html>bad gateway</html>", "text/html")},
        {"no data", http_reply(200, "OK", R"({"code":0})")},
        {"body cut off", tavik::testing::reply_bytes("HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n{\"code\":0,")},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh fixture; the first reply signs in and stores rt-1.
        Fixture f({http_reply(200, "OK", login_reply("rt-1")), c.reply});
        ASSERT_TRUE(f.login(true));
        auto r = f.restore();
        ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
        EXPECT_FALSE(r->has_value()) << c.label;
        EXPECT_FALSE(f.auth->snapshot_session().has_value()) << c.label;
        EXPECT_FALSE(f.creds->secret.has_value()) << c.label;
        // Nothing left to restore: no further request.
        EXPECT_FALSE(f.restore().value().has_value());
        // Two connections only, the login and the first restore: with the token deleted the second
        // restore sends nothing.
        EXPECT_EQ(f.server.connections(), 2) << c.label;
    }
}

TEST(RestoreTest, AFailedSendChangesNothing) {
    // The empty reply makes the server close the connection without sending a byte.
    Fixture f({http_reply(200, "OK", login_reply("rt-1")), tavik::testing::reply_bytes("")});
    ASSERT_TRUE(f.login(true));
    auto r = f.restore();
    ASSERT_FALSE(r.has_value());
    // A send failure is a NETWORK error, not a refusal, so the session and the stored token
    // survive.
    EXPECT_EQ(r.error().code(), "NETWORK");
    EXPECT_EQ(f.auth->access_token(), "at-1");
    EXPECT_EQ(f.creds->secret, "rt-1");
}

TEST(RestoreTest, NothingStoredOrUnreadable) {
    Fixture f({});
    // With no stored token, restore succeeds with no session.
    auto none = f.restore();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    f.creds->get_fails = CredentialError::platform_failure("dbus");
    auto r = f.restore();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "secure storage error: Platform secure storage failure: dbus");
    // Neither restore reached the backend.
    EXPECT_EQ(f.server.connections(), 0);
}

TEST(TenantsTest, ListPrecedence) {
    // Replies are used in order, one per request actually sent; the calls below that need no
    // backend consume none.
    Fixture f({http_reply(200, "OK", R"({"code":0,"data":{"items":[{"id":"b1","name":"B"}],"total":1}})"),
               http_reply(200, "OK", R"({"code":0,"data":{"total":0}})"),
               http_reply(200, "OK", R"({"code":403,"msg":"x"})")});
    auto list = [&] { return list_tenants(*f.auth, f.config, f.http); };
    // With no session at all the answer is CREDENTIALS_EXPIRED before any request.
    EXPECT_EQ(list().error().code(), "CREDENTIALS_EXPIRED");

    UserInfo u{.username = "op", .nickname = "op", .tenant_id = "t1", .tenant_name = "One",
               .tenants = {{"a", "A", "CA"}, {"b", "B", std::nullopt}}};
    // Expired, but the user's own list needs no backend.
    ASSERT_TRUE(f.auth->store_session("tok", "", u, 0, false));
    EXPECT_EQ(list().value(), u.tenants);

    u.tenants.clear();
    u.tenant_name = "";
    ASSERT_TRUE(f.auth->store_session("tok", "", u, 0, false));
    // With no list but a tenant name, one tenant is built from tenant_id with an empty name and no
    // code.
    EXPECT_EQ(list().value(), (std::vector<Tenant>{{"t1", "", std::nullopt}}));

    u.tenant_name.reset();
    ASSERT_TRUE(f.auth->store_session("tok", "", u, 0, false));
    // With neither a list nor a tenant name, an expired session cannot fetch, and no request has
    // been sent yet.
    EXPECT_EQ(list().error().code(), "CREDENTIALS_EXPIRED");
    EXPECT_EQ(f.server.connections(), 0);

    ASSERT_TRUE(f.auth->store_session("tok", "", u, kFarExpirySeconds, false));
    // An unexpired session fetches the first page of up to 200 tenants; the first reply's single
    // item becomes the list.
    EXPECT_EQ(list().value(), (std::vector<Tenant>{{"b1", "B", std::nullopt}}));
    EXPECT_TRUE(f.server.requests().at(0).starts_with("GET /api/v1/tenant/?page=1&page_size=200 HTTP/1.1"));
    // The second reply has total 0 and no items, giving an empty list; the third, envelope code
    // 403, becomes CREDENTIALS_EXPIRED.
    EXPECT_TRUE(list().value().empty());
    EXPECT_EQ(list().error().code(), "CREDENTIALS_EXPIRED");
}

TEST(TenantsTest, SetActiveTenantAlwaysResetsTheUploadSide) {
    Fixture f({});
    f.tos->select_storage_config("cfg");
    // Without a session nothing is created, but the storage choice is still cleared.
    set_active_tenant(*f.auth, f.manager, "t9");
    EXPECT_FALSE(f.auth->snapshot_session().has_value());
    EXPECT_FALSE(f.tos->selected_storage_config().has_value());

    ASSERT_TRUE(f.auth->store_session("tok", "", {.username = "op", .tenant_id = "t1"}, kFarExpirySeconds, false));
    f.tos->select_storage_config("cfg");
    set_active_tenant(*f.auth, f.manager, "t9");
    // With a session, only the active tenant id changes, to t9.
    EXPECT_EQ(current_session(*f.auth)->active_tenant_id, "t9");
    EXPECT_FALSE(f.tos->selected_storage_config().has_value());
}
