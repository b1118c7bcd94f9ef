// Sign-in, session restore, sign-out and organisations end to end: the real harness against the
// stand-in backend, with the refresh token in a real gnome-keyring daemon on a private D-Bus
// session (started here, so no desktop session is needed).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "auth/credential_store.hpp"
#include "support/harness.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::KeyringSession;
using nlohmann::ordered_json;

namespace {

// The suite's shared services.
auto& standin = tavik::testing::StandInSuite::standin;
// Created in SetUpTestSuite and deleted in TearDownTestSuite, and null outside the suite, so a
// SecretService harness can only be built while the suite runs.
KeyringSession* keyring = nullptr;

// The suite's harness: on the stand-in backend (or `base_url`), with the in-memory credential
// store or the keyring session's.
class Harness : public tavik::testing::Harness<ordered_json> {
public:
    enum class Keyring { Memory, SecretService };

    explicit Harness(Keyring kind, std::string base_url = standin->backend)
        : tavik::testing::Harness<ordered_json>(options(kind, std::move(base_url))) {}

private:
    // Starts from the standin's options with harness data under harness-data, then overrides the
    // base URL. Only SecretService sets bus_address, so a Memory harness gets no keyring bus.
    static tavik::testing::HarnessOptions options(Keyring kind, std::string base_url) {
        auto o = standin->harness_options(standin->dir() / "harness-data");
        o.base_url = std::move(base_url);
        if (kind == Keyring::SecretService) o.bus_address = keyring->bus_address();
        return o;
    }
};

class AuthE2E : public tavik::testing::StandInSuite {
protected:
    // The base suite starts first and the keyring session after it. Teardown reverses that order,
    // so the keyring session is gone before the base suite's services stop.
    static void SetUpTestSuite() {
        StandInSuite::SetUpTestSuite();
        keyring = new KeyringSession();
    }
    static void TearDownTestSuite() {
        delete keyring;
        keyring = nullptr;
        StandInSuite::TearDownTestSuite();
    }
    // Runs before each test. It clears the harness data and error log left by an earlier test and,
    // when the daemon runs, deletes any stored refresh token, so each test starts signed out.
    // Errors are ignored because the files or the secret may not exist.
    void prepare() override {
        std::error_code ec;
        fs::remove_all(standin->dir() / "harness-data", ec);
        fs::remove(standin->dir() / "harness.err", ec);
        if (keyring->running()) (void)auth::make_secret_service_store()->delete_secret();
    }
    void need_keyring() {
        // Tests that need the real daemon are skipped, with the session's reason, when it did not
        // start.
        if (!keyring->running()) GTEST_SKIP() << keyring->skip_reason();
    }
    static std::optional<std::string> stored_token() {
        // Reads the token from the Secret Service store directly, outside the harness process; any
        // error, including NoEntry, reads as nullopt.
        auto s = auth::make_secret_service_store()->get_secret();
        if (!s) return std::nullopt;
        return *s;
    }
};

}  // namespace

TEST_F(AuthE2E, SecretServiceStoreAgainstARealDaemon) {
    need_keyring();
    auto store = auth::make_secret_service_store();
    // On an empty keyring, reading and deleting both report NoEntry rather than success. A second
    // set overwrites the first, so reading returns the later value.
    EXPECT_EQ(store->get_secret().error().kind, auth::CredentialError::Kind::NoEntry);
    EXPECT_EQ(store->delete_secret().error().kind, auth::CredentialError::Kind::NoEntry);
    ASSERT_TRUE(store->set_secret("first"));
    ASSERT_TRUE(store->set_secret("second"));
    EXPECT_EQ(store->get_secret().value(), "second");
    ASSERT_TRUE(store->delete_secret());
    EXPECT_EQ(store->get_secret().error().kind, auth::CredentialError::Kind::NoEntry);
}

// The harness starts without the keyring's GLib stack and never maps the window's libraries;
// libsecret comes in when the Secret Service keyring is first read.
TEST_F(AuthE2E, KeyringLibrariesAreMappedOnlyOnceTheKeyringIsUsed) {
    need_keyring();
    // Scans /proc/PID/maps for a line whose file name after the last slash begins with prefix, so
    // any version suffix after .so still matches.
    const auto mapped = [](pid_t pid, std::string_view prefix) {
        std::istringstream maps(tavik::testing::read_file(fs::path("/proc") / std::to_string(pid) / "maps"));
        for (std::string line; std::getline(maps, line);) {
            const auto slash = line.rfind('/');
            if (slash != std::string::npos && std::string_view(line).substr(slash + 1).starts_with(prefix)) return true;
        }
        return false;
    };
    const std::vector<std::string_view> keyring_stack = {"libsecret-1.so", "libgio-2.0.so", "libglib-2.0.so",
                                                         "libgobject-2.0.so"};
    const std::vector<std::string_view> window_stack = {"libgtk-3.so", "libwebkit2gtk-4.1.so",
                                                        "libjavascriptcoregtk-4.1.so"};
    Harness h(Harness::Keyring::SecretService);
    // current_session gives null before sign-in, and at that point none of the keyring libraries
    // may be mapped.
    EXPECT_EQ(h.ok("current_session"), nullptr);
    for (auto lib : keyring_stack) EXPECT_FALSE(mapped(h.pid(), lib)) << lib << " is mapped before the keyring is used";
    for (auto lib : window_stack) EXPECT_FALSE(mapped(h.pid(), lib)) << lib << " is mapped by the harness";

    // restore_session reads the keyring; with nothing stored it returns null, yet libsecret is
    // mapped from then on.
    EXPECT_EQ(h.ok("restore_session"), nullptr);
    EXPECT_TRUE(mapped(h.pid(), "libsecret-1.so")) << "the keyring was read without libsecret";
    for (auto lib : window_stack) EXPECT_FALSE(mapped(h.pid(), lib)) << lib << " is mapped by the harness";
    h.finish();
}

TEST_F(AuthE2E, RememberedSignInIsRestoredByTheNextProcessUntilSignOut) {
    need_keyring();
    {
        Harness h(Harness::Keyring::SecretService);
        // login(true) asks to remember the sign-in, so a refresh token must be in the keyring
        // after this process ends.
        h.login(true);
        h.finish();
    }
    auto stored = stored_token();
    ASSERT_TRUE(stored.has_value()) << "login with remember stored no refresh token";
    {
        Harness h(Harness::Keyring::SecretService);
        auto view = h.ok("restore_session");
        ASSERT_TRUE(view.is_object());
        EXPECT_EQ(view["user"]["username"], "operator");
        // The new process restores from the stored token alone. Exactly one refresh request was
        // recorded, and its body must equal the JSON object with refresh_token set to that token,
        // as nlohmann::json dumps it.
        auto refresh = standin->requests("/api/v1/auth/refresh");
        ASSERT_EQ(refresh.size(), 1u);
        const std::string expected_body = nlohmann::json{{"refresh_token", *stored}}.dump();
        EXPECT_TRUE(refresh[0]["body"] == expected_body) << "the refresh request did not carry the stored token";
        // The backend rotates the token; the new one replaced the old.
        auto rotated = stored_token();
        EXPECT_TRUE(rotated && *rotated != *stored) << "the rotated refresh token was not stored";

        auto session = h.ok("current_session");
        EXPECT_EQ(session["activeTenantId"], "tenant-a");
        EXPECT_EQ(session["user"]["tenants"].size(), 2u);
        // Signing out clears the session and the stored token, so the third process restores
        // nothing.
        EXPECT_EQ(h.ok("logout"), nullptr);
        EXPECT_EQ(h.ok("current_session"), nullptr);
        h.finish();
    }
    EXPECT_FALSE(stored_token().has_value());
    {
        Harness h(Harness::Keyring::SecretService);
        EXPECT_EQ(h.ok("restore_session"), nullptr);
        h.finish();
    }
    // Still one refresh in total: the third process found no token and sent no request.
    EXPECT_EQ(standin->request_count("POST /api/v1/auth/refresh"), 1);
}

// The session view's keys reach the page in the order user, expiresAt, activeTenantId.
TEST_F(AuthE2E, SessionViewKeysKeepTheirOrder) {
    // The reply is held as ordered_json, so items() yields keys in the order they arrived rather
    // than sorted.
    Harness h(Harness::Keyring::Memory);
    h.login(false);
    auto line = h.call("current_session");
    std::vector<std::string> keys;
    for (const auto& [k, v] : line["ok"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"user", "expiresAt", "activeTenantId"}));
    std::vector<std::string> user_keys;
    for (const auto& [k, v] : line["ok"]["user"].items()) user_keys.push_back(k);
    EXPECT_EQ(user_keys, (std::vector<std::string>{"username", "nickname", "avatar", "roles", "permissions", "tenantId",
                                                   "tenantName", "tenantCode", "tenants"}));
}

TEST_F(AuthE2E, SignInWithoutRememberForgetsAnEarlierToken) {
    need_keyring();
    ASSERT_TRUE(auth::make_secret_service_store()->set_secret("rt-earlier"));
    Harness h(Harness::Keyring::SecretService);
    // The login request carries no remember field, and the token stored beforehand is gone
    // afterwards.
    h.ok("login", {{"req", {{"username", "operator"}, {"password", "operator-pass"}}}});
    h.finish();
    EXPECT_FALSE(stored_token().has_value());
}

// A redirect from the sign-in endpoint is its reply: the password goes out once, to one place.
TEST_F(AuthE2E, SignInRedirectIsNotFollowed) {
    standin->reset();
    Harness h(Harness::Keyring::Memory);
    // The next login reply is scripted as a 307 with a Location header. The call must fail, send
    // one login request and none to the target, and leave no session.
    standin->script({{"method", "POST"},
                     {"path", "/api/v1/auth/login"},
                     {"status", 307},
                     {"body", ""},
                     {"headers", {{"Location", "/api/v1/auth/elsewhere"}}}});
    auto err = h.err("login", {{"req", {{"username", "operator"}, {"password", "operator-pass"}}}});
    EXPECT_TRUE(err.is_object()) << err.dump();
    EXPECT_EQ(standin->request_count("POST /api/v1/auth/login"), 1);
    EXPECT_EQ(standin->requests("/api/v1/auth/elsewhere").size(), 0u);
    EXPECT_EQ(h.ok("current_session"), nullptr);
    h.finish();
}

TEST_F(AuthE2E, RestoreOutcomes) {
    const struct {
        const char* label;
        nlohmann::json script;
        bool network_error;
    } cases[] = {
        {"refused", {{"body", {{"code", 401}, {"msg", "x"}}}}, false},
        {"proxy error page", {{"status", 502}, {"body", "<html>bad gateway</html>"}, {"content_type", "text/html"}}, false},
        // The sign-in's connection is reused for the refresh and dies before the reply: the
        // refresh token may have been spent, so the request is not sent again.
        {"connection dropped", {{"drop", true}}, true},
    };
    for (const auto& c : cases) {
        standin->reset();
        Harness h(Harness::Keyring::Memory);
        h.login(true);
        // Copies the case's script and adds method and path, so each entry applies to the refresh
        // endpoint only.
        auto script = c.script;
        script["method"] = "POST";
        script["path"] = "/api/v1/auth/refresh";
        standin->script(script);
        if (c.network_error) {
            EXPECT_EQ(h.err("restore_session")["code"], "NETWORK") << c.label;
            EXPECT_EQ(standin->request_count("POST /api/v1/auth/refresh"), 1) << c.label;
            // Nothing changed: still signed in, and the token still restores.
            EXPECT_NE(h.ok("current_session"), nullptr) << c.label;
            // The second restore succeeds, so the scripted drop affected only the first refresh.
            EXPECT_TRUE(h.ok("restore_session").is_object()) << c.label;
        } else {
            EXPECT_EQ(h.ok("restore_session"), nullptr) << c.label;
            EXPECT_EQ(h.ok("current_session"), nullptr) << c.label;
            // The token is gone: no second refresh request.
            EXPECT_EQ(h.ok("restore_session"), nullptr) << c.label;
            // Still one refresh after two restore attempts, because the refused token was dropped
            // on the first.
            EXPECT_EQ(standin->request_count("POST /api/v1/auth/refresh"), 1) << c.label;
        }
        h.finish();
    }
}

TEST_F(AuthE2E, RestoreWhileTheBackendIsUnreachableKeepsTheToken) {
    need_keyring();
    ASSERT_TRUE(auth::make_secret_service_store()->set_secret("rt-kept"));
    // A loopback port that was free a moment ago.
    int dead_port = 9;
    // Binding port 0 on loopback lets the kernel pick a free port, which is read back before the
    // socket closes, leaving nothing listening there. If any step fails the test keeps port 9.
    if (int fd = ::socket(AF_INET, SOCK_STREAM, 0); fd >= 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            dead_port = ntohs(addr.sin_port);
        ::close(fd);
    }
    Harness h(Harness::Keyring::SecretService, "http://127.0.0.1:" + std::to_string(dead_port));
    // A failed connection maps to NETWORK, and the keyring still holds rt-kept afterwards.
    auto e = h.err("restore_session");
    EXPECT_EQ(e["code"], "NETWORK");
    h.finish();
    EXPECT_EQ(stored_token(), "rt-kept");
}

TEST_F(AuthE2E, AuthenticatedCallsMapTheBackendsRefusals) {
    // A user without an organisation list: list_tenants has to ask the backend.
    standin->configure({{"profile", {{"username", "operator"}, {"tenant_id", "tenant-a"}}}});
    Harness h(Harness::Keyring::Memory);
    h.login(false);
    // A 401 code in the JSON body maps to CREDENTIALS_EXPIRED. An HTTP 502 with an HTML body maps
    // to NETWORK, with status, reason and body in the message.
    standin->script({{"method", "GET"}, {"path", "/api/v1/tenant/"}, {"body", {{"code", 401}, {"msg", "x"}}}});
    EXPECT_EQ(h.err("list_tenants"), (ordered_json{{"code", "CREDENTIALS_EXPIRED"}, {"message", "credentials expired"}}));
    standin->script({{"method", "GET"}, {"path", "/api/v1/tenant/"}, {"status", 502}, {"body", "<html>Bad Gateway</html>"},
                     {"content_type", "text/html"}});
    EXPECT_EQ(h.err("list_tenants"),
              (ordered_json{{"code", "NETWORK"}, {"message", "network request failed: HTTP 502 Bad Gateway: <html>Bad Gateway</html>"}}));
    // With no script pending, the third call gets the standin's normal reply. It was the third
    // request to the tenant endpoint, sent with page 1, page_size 200 and a Bearer token.
    auto items = h.ok("list_tenants");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], (ordered_json{{"id", "tenant-b"}, {"name", "Second Lab"}, {"code", nullptr}}));
    auto sent = standin->requests("/api/v1/tenant/");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["query"], "page=1&page_size=200");
    bool bearer = false;
    for (const auto& hdr : sent[2]["headers"])
        if (hdr[0] == "Authorization") bearer = hdr[1].get<std::string>().starts_with("Bearer ");
    EXPECT_TRUE(bearer);
    h.finish();
}

TEST_F(AuthE2E, OrganisationListPrecedenceAndChoice) {
    {
        Harness h(Harness::Keyring::Memory);
        h.login(false);
        // The sign-in profile here lists two organisations. Choosing tenant-b makes it active, and
        // a new login resets the active one to tenant-a.
        EXPECT_EQ(h.ok("list_tenants").size(), 2u);
        EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-b"}}), nullptr);
        EXPECT_EQ(h.ok("current_session")["activeTenantId"], "tenant-b");
        h.login(false);
        EXPECT_EQ(h.ok("current_session")["activeTenantId"], "tenant-a");
        h.finish();
    }
    // A profile with an empty tenants list still yields its own tenant as the only entry, with a
    // null code. Neither harness ever called the tenant endpoint.
    standin->configure({{"profile", {{"username", "operator"}, {"tenant_id", "t1"}, {"tenant_name", "Own"}, {"tenants", nlohmann::json::array()}}}});
    {
        Harness h(Harness::Keyring::Memory);
        h.login(false);
        EXPECT_EQ(h.ok("list_tenants"), (ordered_json::array({ordered_json{{"id", "t1"}, {"name", "Own"}, {"code", nullptr}}})));
        h.finish();
    }
    EXPECT_EQ(standin->request_count("GET /api/v1/tenant/"), 0);
}

// Tokens never reach the harness's output or the log files, not even through the lines that
// record malformed replies.
TEST_F(AuthE2E, NoTokenInLogs) {
    standin->configure({{"profile", {{"username", "operator"}, {"tenant_id", "tenant-a"}}}});
    Harness h(Harness::Keyring::Memory);
    h.login(true);
    h.ok("list_tenants");
    standin->script({{"method", "POST"}, {"path", "/api/v1/auth/refresh"},
                     {"body", {{"code", 0}, {"data", {{"accessToken", "at-LEAK-1"}, {"refreshToken", "rt-LEAK-2"}, {"expires", 5}}}}}});
    EXPECT_EQ(h.ok("restore_session"), nullptr);
    h.login(false);
    standin->script({{"method", "POST"}, {"path", "/api/v1/auth/login"}, {"status", 500},
                     {"body", R"({"code":"0","data":{"accessToken":"at-LEAK-3","password":"pw-LEAK-4"}})"}});
    h.err("login", {{"req", {{"username", "operator"}, {"password", "operator-pass"}}}});
    std::string text = h.finish();

    std::vector<std::string> secrets = {"at-LEAK-1", "rt-LEAK-2", "at-LEAK-3", "pw-LEAK-4", "operator-pass"};
    for (const auto& r : standin->requests("")) {
        for (const auto& hdr : r["headers"])
            if (hdr[0] == "Authorization") secrets.push_back(hdr[1].get<std::string>().substr(7));
        // Parsing with exceptions off gives a discarded value for a body that is not JSON, which
        // is_object rejects.
        auto body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
        if (body.is_object() && body.contains("refresh_token")) secrets.push_back(body["refresh_token"]);
    }
    // Besides the five fixed strings, at least one bearer token and one refresh token must have
    // been collected, or the search below would prove little.
    ASSERT_GE(secrets.size(), 7u);
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "a token or password is in the logs";
    // The malformed bodies still reach the log, with these fields replaced by the word redacted.
    EXPECT_NE(text.find(R"("accessToken":"redacted")"), std::string::npos);
    EXPECT_NE(text.find(R"("password":"redacted")"), std::string::npos);
}

// The test build reaches a TLS service by its virtual host through the extra CA and a
// host-to-loopback mapping; without the CA the certificate is refused.
TEST_F(AuthE2E, TestBuildTrustsTheExtraCaAndMapsHostsToLoopback) {
    std::string host = "tavik-test-bucket." + standin->endpoint;
    // The virtual host is a name under the standin's endpoint, and connect_to maps it to the
    // standin's loopback listener.
    std::string mapping = host + standin->connect_to();
    auto with_ca = api::HttpClient::build({.extra_ca_file = standin->ca_file, .connect_to = {mapping}});
    ASSERT_TRUE(with_ca.has_value());
    auto r = with_ca->send({.method = api::Method::Head, .url = "https://" + host + "/probe"});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 403);  // unsigned: refused by the store, but over verified TLS
    EXPECT_TRUE(r->header("x-tos-request-id").has_value());

    // With the same mapping but no extra CA, the certificate is refused and the failure is
    // reported as a Network AppError.
    auto without_ca = api::HttpClient::build({.extra_ca_file = std::nullopt, .connect_to = {mapping}});
    auto refused = without_ca->send({.method = api::Method::Head, .url = "https://" + host + "/probe"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Network);
}
