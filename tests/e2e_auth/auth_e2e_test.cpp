// Sign-in, session restore, sign-out and organisations end to end: the real harness against the
// stand-in backend, with the refresh token in a real gnome-keyring daemon on a private D-Bus
// session (started here, so no desktop session is needed).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "auth/credential_store.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::Child;
using nlohmann::ordered_json;

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path make_temp_dir(const std::string& stem) {
    std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

// The suite's shared services: the stand-in backend and a keyring session.
struct Services {
    fs::path dir;
    std::unique_ptr<Child> standin;
    std::string backend, control;
    nlohmann::json ports;
    std::unique_ptr<Child> keyring;  // null when no D-Bus tools are available
    std::string bus_address;
    std::string skip_reason;
    api::HttpClient http = *api::HttpClient::build();

    Services() {
        dir = make_temp_dir("tavik-e2e-auth");
        standin = std::make_unique<Child>(
            std::vector<std::string>{"python3", std::string(TAVIK_SOURCE_DIR) + "/tests/fakes/standin.py", "--state-dir",
                                     (dir / "standin").string()},
            std::map<std::string, std::optional<std::string>>{}, dir / "standin.err");
        if (auto line = standin->read_line(kTimeout)) {
            ports = nlohmann::json::parse(*line, nullptr, false);
            if (ports.is_object()) {
                backend = ports.value("backend", "");
                control = ports.value("control", "");
            }
        }
        start_keyring();
    }

    void start_keyring() {
        for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
            if (!tavik::testing::on_path(tool)) {
                skip_reason = std::string("no D-Bus session available here: ") + tool + " is not installed";
                return;
            }
        }
        fs::create_directories(dir / "keyring" / "run");
        fs::permissions(dir / "keyring" / "run", fs::perms::owner_all);
        // The daemon unlocks a throw-away login keyring with a throw-away password and serves the
        // Secret Service on the private bus until our stdin closes.
        const char* script = R"(
printf %s throwaway-password | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
k=$!
for i in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
kill $k
)";
        fs::path home = dir / "keyring";
        keyring = std::make_unique<Child>(
            std::vector<std::string>{"dbus-run-session", "--", "bash", "-c", script},
            std::map<std::string, std::optional<std::string>>{{"HOME", home.string()},
                                                              {"XDG_DATA_HOME", (home / "data").string()},
                                                              {"XDG_RUNTIME_DIR", (home / "run").string()}},
            dir / "keyring.err");
        auto line = keyring->read_line(kTimeout);
        if (!line || line->empty()) {
            skip_reason = "no D-Bus session could be started: " + read_file(dir / "keyring.err");
            keyring.reset();
            return;
        }
        bus_address = *line;
        // This process talks to the same keyring through the store under test.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    }

    ~Services() {
        keyring.reset();
        standin.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    nlohmann::json control_call(api::Method method, const std::string& path, const nlohmann::json& body = nullptr) {
        api::HttpRequest req{.method = method, .url = control + path};
        if (!body.is_null()) {
            req.headers.push_back({"Content-Type", "application/json"});
            req.body = body.dump();
        }
        auto r = http.send(std::move(req));
        if (!r || r->status != 200) {
            ADD_FAILURE() << "control call " << path << " failed";
            return nullptr;
        }
        return nlohmann::json::parse(r->body, nullptr, false);
    }
    void script(const nlohmann::json& s) { control_call(api::Method::Post, "/__control/script", s); }
    void configure(const nlohmann::json& c) { control_call(api::Method::Post, "/__control/config", c); }
    int count(const std::string& key) {
        auto c = control_call(api::Method::Get, "/__control/counters");
        return c["requests"].value(key, 0);
    }
    nlohmann::json requests(const std::string& path) {
        return control_call(api::Method::Get, path.empty() ? "/__control/requests" : "/__control/requests?path=" + path);
    }
};

Services* services = nullptr;

// One harness process; commands are sent one at a time and answered in order.
class Harness {
public:
    enum class Keyring { Memory, SecretService };

    Harness(Keyring keyring, std::string base_url = services->backend)
        : data_(services->dir / "harness-data"), stderr_(services->dir / "harness.err") {
        std::map<std::string, std::optional<std::string>> env{{"XDG_DATA_HOME", data_.string()}};
        if (keyring == Keyring::SecretService) env["DBUS_SESSION_BUS_ADDRESS"] = services->bus_address;
        else env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        child_ = std::make_unique<Child>(
            std::vector<std::string>{TAVIK_HARNESS_PATH, "--base-url", base_url, "--keyring",
                                     keyring == Keyring::Memory ? "memory" : "secret-service"},
            env, stderr_);
    }

    // The answer line of one command, keys in the order the harness wrote them.
    ordered_json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        int id = ++next_id_;
        child_->write_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        while (auto line = child_->read_line(kTimeout)) {
            auto j = ordered_json::parse(*line, nullptr, false);
            if (j.is_object() && j.contains("id") && j["id"] == id) return j;
        }
        ADD_FAILURE() << "no answer to " << cmd;
        return nullptr;
    }
    ordered_json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
        return a.value("ok", ordered_json());
    }
    ordered_json err(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a.contains("err")) << cmd << ": " << a.dump();
        return a.value("err", ordered_json());
    }
    ordered_json login(bool remember) {
        return ok("login", {{"req", {{"username", "operator"}, {"password", "operator-pass"}, {"remember", remember}}}});
    }

    // Ends the process; everything it wrote to stderr and its log folder.
    std::string finish() {
        child_.reset();
        std::string text = read_file(stderr_);
        for (const auto& e : fs::recursive_directory_iterator(data_ / "com.tavik.desktop.tool.test" / "logs",
                                                              fs::directory_options::skip_permission_denied))
            if (e.is_regular_file()) text += read_file(e.path());
        return text;
    }

private:
    fs::path data_, stderr_;
    std::unique_ptr<Child> child_;
    int next_id_ = 0;
};

class AuthE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { services = new Services(); }
    static void TearDownTestSuite() {
        delete services;
        services = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(services->backend.empty()) << "the stand-in backend did not start";
        services->control_call(api::Method::Post, "/__control/reset", nlohmann::json::object());
        std::error_code ec;
        fs::remove_all(services->dir / "harness-data", ec);
        fs::remove(services->dir / "harness.err", ec);
        if (services->keyring) (void)auth::make_secret_service_store()->delete_secret();
    }
    void need_keyring() {
        if (!services->keyring) GTEST_SKIP() << services->skip_reason;
    }
    static std::optional<std::string> stored_token() {
        auto s = auth::make_secret_service_store()->get_secret();
        if (!s) return std::nullopt;
        return *s;
    }
};

}  // namespace

TEST_F(AuthE2E, SecretServiceStoreAgainstARealDaemon) {
    need_keyring();
    auto store = auth::make_secret_service_store();
    EXPECT_EQ(store->get_secret().error().kind, auth::CredentialError::Kind::NoEntry);
    EXPECT_EQ(store->delete_secret().error().kind, auth::CredentialError::Kind::NoEntry);
    ASSERT_TRUE(store->set_secret("first"));
    ASSERT_TRUE(store->set_secret("second"));
    EXPECT_EQ(store->get_secret().value(), "second");
    ASSERT_TRUE(store->delete_secret());
    EXPECT_EQ(store->get_secret().error().kind, auth::CredentialError::Kind::NoEntry);
}

TEST_F(AuthE2E, RememberedSignInIsRestoredByTheNextProcessUntilSignOut) {
    need_keyring();
    {
        Harness h(Harness::Keyring::SecretService);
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
        auto refresh = services->requests("/api/v1/auth/refresh");
        ASSERT_EQ(refresh.size(), 1u);
        const std::string expected_body = nlohmann::json{{"refresh_token", *stored}}.dump();
        EXPECT_TRUE(refresh[0]["body"] == expected_body) << "the refresh request did not carry the stored token";
        // The backend rotates the token; the new one replaced the old.
        auto rotated = stored_token();
        EXPECT_TRUE(rotated && *rotated != *stored) << "the rotated refresh token was not stored";

        auto session = h.ok("current_session");
        EXPECT_EQ(session["activeTenantId"], "tenant-a");
        EXPECT_EQ(session["user"]["tenants"].size(), 2u);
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
    EXPECT_EQ(services->count("POST /api/v1/auth/refresh"), 1);
}

// The session view's keys reach the page in the order user, expiresAt, activeTenantId.
TEST_F(AuthE2E, SessionViewKeysKeepTheirOrder) {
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
    h.ok("login", {{"req", {{"username", "operator"}, {"password", "operator-pass"}}}});
    h.finish();
    EXPECT_FALSE(stored_token().has_value());
}

TEST_F(AuthE2E, RestoreOutcomes) {
    const struct {
        const char* label;
        nlohmann::json script;
        bool network_error;
    } cases[] = {
        {"refused", {{"body", {{"code", 401}, {"msg", "x"}}}}, false},
        {"proxy error page", {{"status", 502}, {"body", "<html>bad gateway</html>"}, {"content_type", "text/html"}}, false},
        // Twice: a connection that dies before any reply is retried once on a fresh one.
        {"connection dropped", {{"drop", true}, {"times", 2}}, true},
    };
    for (const auto& c : cases) {
        services->control_call(api::Method::Post, "/__control/reset", nlohmann::json::object());
        Harness h(Harness::Keyring::Memory);
        h.login(true);
        auto script = c.script;
        script["method"] = "POST";
        script["path"] = "/api/v1/auth/refresh";
        services->script(script);
        if (c.network_error) {
            EXPECT_EQ(h.err("restore_session")["code"], "NETWORK") << c.label;
            // Without a reused connection there was no retry, and the second drop is still due.
            if (services->count("POST /api/v1/auth/refresh") == 1)
                EXPECT_EQ(h.err("restore_session")["code"], "NETWORK") << c.label;
            // Nothing changed: still signed in, and the token still restores.
            EXPECT_NE(h.ok("current_session"), nullptr) << c.label;
            EXPECT_TRUE(h.ok("restore_session").is_object()) << c.label;
        } else {
            EXPECT_EQ(h.ok("restore_session"), nullptr) << c.label;
            EXPECT_EQ(h.ok("current_session"), nullptr) << c.label;
            // The token is gone: no second refresh request.
            EXPECT_EQ(h.ok("restore_session"), nullptr) << c.label;
            EXPECT_EQ(services->count("POST /api/v1/auth/refresh"), 1) << c.label;
        }
        h.finish();
    }
}

TEST_F(AuthE2E, RestoreWhileTheBackendIsUnreachableKeepsTheToken) {
    need_keyring();
    ASSERT_TRUE(auth::make_secret_service_store()->set_secret("rt-kept"));
    // A loopback port that was free a moment ago.
    int dead_port = 9;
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
    auto e = h.err("restore_session");
    EXPECT_EQ(e["code"], "NETWORK");
    h.finish();
    EXPECT_EQ(stored_token(), "rt-kept");
}

TEST_F(AuthE2E, AuthenticatedCallsMapTheBackendsRefusals) {
    // A user without an organisation list: list_tenants has to ask the backend.
    services->configure({{"profile", {{"username", "operator"}, {"tenant_id", "tenant-a"}}}});
    Harness h(Harness::Keyring::Memory);
    h.login(false);
    services->script({{"method", "GET"}, {"path", "/api/v1/tenant/"}, {"body", {{"code", 401}, {"msg", "x"}}}});
    EXPECT_EQ(h.err("list_tenants"), (ordered_json{{"code", "CREDENTIALS_EXPIRED"}, {"message", "credentials expired"}}));
    services->script({{"method", "GET"}, {"path", "/api/v1/tenant/"}, {"status", 502}, {"body", "<html>Bad Gateway</html>"},
                      {"content_type", "text/html"}});
    EXPECT_EQ(h.err("list_tenants"),
              (ordered_json{{"code", "NETWORK"}, {"message", "network request failed: HTTP 502 Bad Gateway: <html>Bad Gateway</html>"}}));
    auto items = h.ok("list_tenants");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], (ordered_json{{"id", "tenant-b"}, {"name", "Second Lab"}, {"code", nullptr}}));
    auto sent = services->requests("/api/v1/tenant/");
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
        EXPECT_EQ(h.ok("list_tenants").size(), 2u);
        EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-b"}}), nullptr);
        EXPECT_EQ(h.ok("current_session")["activeTenantId"], "tenant-b");
        h.login(false);
        EXPECT_EQ(h.ok("current_session")["activeTenantId"], "tenant-a");
        h.finish();
    }
    services->configure({{"profile", {{"username", "operator"}, {"tenant_id", "t1"}, {"tenant_name", "Own"}, {"tenants", nlohmann::json::array()}}}});
    {
        Harness h(Harness::Keyring::Memory);
        h.login(false);
        EXPECT_EQ(h.ok("list_tenants"), (ordered_json::array({ordered_json{{"id", "t1"}, {"name", "Own"}, {"code", nullptr}}})));
        h.finish();
    }
    EXPECT_EQ(services->count("GET /api/v1/tenant/"), 0);
}

// Tokens never reach the harness's output or the log files, not even through the lines that
// record malformed replies.
TEST_F(AuthE2E, NoTokenInLogs) {
    services->configure({{"profile", {{"username", "operator"}, {"tenant_id", "tenant-a"}}}});
    Harness h(Harness::Keyring::Memory);
    h.login(true);
    h.ok("list_tenants");
    services->script({{"method", "POST"}, {"path", "/api/v1/auth/refresh"},
                      {"body", {{"code", 0}, {"data", {{"accessToken", "at-LEAK-1"}, {"refreshToken", "rt-LEAK-2"}, {"expires", 5}}}}}});
    EXPECT_EQ(h.ok("restore_session"), nullptr);
    h.login(false);
    services->script({{"method", "POST"}, {"path", "/api/v1/auth/login"}, {"status", 500},
                      {"body", R"({"code":"0","data":{"accessToken":"at-LEAK-3","password":"pw-LEAK-4"}})"}});
    h.err("login", {{"req", {{"username", "operator"}, {"password", "operator-pass"}}}});
    std::string text = h.finish();

    std::vector<std::string> secrets = {"at-LEAK-1", "rt-LEAK-2", "at-LEAK-3", "pw-LEAK-4", "operator-pass"};
    for (const auto& r : services->requests("")) {
        for (const auto& hdr : r["headers"])
            if (hdr[0] == "Authorization") secrets.push_back(hdr[1].get<std::string>().substr(7));
        auto body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
        if (body.is_object() && body.contains("refresh_token")) secrets.push_back(body["refresh_token"]);
    }
    ASSERT_GE(secrets.size(), 7u);
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "a token or password is in the logs";
    EXPECT_NE(text.find(R"("accessToken":"redacted")"), std::string::npos);
    EXPECT_NE(text.find(R"("password":"redacted")"), std::string::npos);
}

// The test build reaches a TLS service by its virtual host through the extra CA and a
// host-to-loopback mapping; without the CA the certificate is refused.
TEST_F(AuthE2E, TestBuildTrustsTheExtraCaAndMapsHostsToLoopback) {
    const auto& ports = services->ports;
    std::string host = "tavik-test-bucket." + ports["endpoint"].get<std::string>();
    std::string mapping = host + ":443:127.0.0.1:" + std::to_string(ports["store_port"].get<int>());
    auto with_ca = api::HttpClient::build({.extra_ca_file = ports["ca_file"].get<std::string>(), .connect_to = {mapping}});
    ASSERT_TRUE(with_ca.has_value());
    auto r = with_ca->send({.method = api::Method::Head, .url = "https://" + host + "/probe"});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 403);  // unsigned: refused by the store, but over verified TLS
    EXPECT_TRUE(r->header("x-tos-request-id").has_value());

    auto without_ca = api::HttpClient::build({.extra_ca_file = std::nullopt, .connect_to = {mapping}});
    auto refused = without_ca->send({.method = api::Method::Head, .url = "https://" + host + "/probe"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Network);
}
