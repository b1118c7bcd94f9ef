#pragma once
// The stand-in backend and object store (tests/fakes/standin.py) with a client for its control
// API, and a private keyring session for tests of the Secret Service store.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/pipeline.hpp"
#include "auth/commands.hpp"
#include "auth/credential_store.hpp"
#include "auth/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/process.hpp"

namespace tavik::testing {

class StandIn {
public:
    // How long its first line (the ports it listens on) may take.
    static constexpr auto kStartTimeout = std::chrono::seconds(60);

    // Starts the services with their state in a fresh temp folder named after `stem`; they stop
    // and the folder goes with this object.
    explicit StandIn(std::string_view stem = "tavik-standin") : folder_(stem) {
        if (folder_.path().empty()) return;
        process_ = std::make_unique<Child>(
            std::vector<std::string>{"python3", std::string(TAVIK_SOURCE_DIR) + "/tests/fakes/standin.py",
                                     "--state-dir", (dir() / "standin").string()},
            std::map<std::string, std::optional<std::string>>{}, dir() / "standin.err");
        auto line = process_->read_line(kStartTimeout);
        auto ports = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
        if (!ports.is_object()) return;
        backend = ports.value("backend", "");
        control_url = ports.value("control", "");
        ca_file = ports.value("ca_file", "");
        endpoint = ports.value("endpoint", "");
        region = ports.value("region", "");
        store_port = ports.value("store_port", 0);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // One instance shared by every suite of the test binary; started on first use.
    static StandIn& get() {
        static StandIn instance;
        return instance;
    }

    bool running() const { return !backend.empty(); }
    // The temp folder for everything the tests around these services write.
    const std::filesystem::path& dir() const { return folder_.path(); }

    // Everything back to the start state; call at the start of each test.
    void reset() { control(api::Method::Post, "/__control/reset", nlohmann::json::object()); }

    nlohmann::json control(api::Method method, const std::string& path, const nlohmann::json& body = nullptr) {
        api::HttpRequest req{.method = method, .url = control_url + path};
        if (!body.is_null()) {
            req.headers.push_back({"Content-Type", "application/json"});
            req.body = body.dump();
        }
        auto r = plain_http.send(std::move(req));
        if (!r || r->status != 200) {
            ADD_FAILURE() << "control call " << path << " failed: " << (r ? r->body : r.error().display());
            return nullptr;
        }
        return nlohmann::json::parse(r->body, nullptr, false);
    }
    void script(const nlohmann::json& s) { control(api::Method::Post, "/__control/script", s); }
    void configure(const nlohmann::json& c) { control(api::Method::Post, "/__control/config", c); }
    void store_fault(const nlohmann::json& f) { control(api::Method::Post, "/__control/store/fault", f); }
    // Backend requests received for `key` ("GET /api/v1/..."), scripted replies included.
    int request_count(const std::string& key) {
        return control(api::Method::Get, "/__control/counters")["requests"].value(key, 0);
    }
    // Backend requests to one path ("/api/v1/..."), or all of them for "".
    nlohmann::json requests(const std::string& path) {
        return control(api::Method::Get, path.empty() ? "/__control/requests" : "/__control/requests?path=" + path);
    }
    // Object-store requests, all or of one operation.
    nlohmann::json store_requests(const std::string& op = "") {
        return control(api::Method::Get, op.empty() ? "/__control/store/requests" : "/__control/store/requests?op=" + op);
    }
    // Every organisation a backend request named, in its query or its body.
    std::set<std::string> tenants_named() {
        std::set<std::string> out;
        for (const auto& r : requests("")) {
            for (const auto& q : r["query_pairs"])
                if (q[0] == "tenant_id") out.insert(q[1].get<std::string>());
            const auto body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
            if (body.is_object() && body.contains("tenant_id")) out.insert(body["tenant_id"].get<std::string>());
        }
        return out;
    }
    // The organisations whose credentials signed the store's requests.
    std::set<std::string> store_signers() {
        std::map<std::string, std::string> owner;
        const auto credentials = control(api::Method::Get, "/__control/credentials");
        for (const auto& c : credentials["issued"])
            owner[c["access_key_id"].get<std::string>()] = c["tenant_id"].get<std::string>();
        std::set<std::string> out;
        for (const auto& r : store_requests())
            for (const auto& h : r["headers"]) {
                std::string name = h[0].get<std::string>();
                std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
                if (name != "authorization") continue;
                const std::string v = h[1].get<std::string>();
                const auto from = v.find("Credential=") + 11;
                const std::string ak = v.substr(from, v.find('/', from) - from);
                out.insert(owner.contains(ak) ? owner[ak] : "unknown " + ak);
            }
        return out;
    }

    // Places an object in the store without a signed request (its ETag that of a single PUT).
    void place_object(const std::string& bucket, const std::string& key, const std::string& bytes) {
        auto r = plain_http.send({.method = api::Method::Put,
                                  .url = control_url + "/__control/store/object",
                                  .query = {{"bucket", bucket}, {"key", key}},
                                  .body = bytes});
        if (!r || r->status != 200) ADD_FAILURE() << "placing " << key << ": " << (r ? r->body : r.error().display());
    }

    // Serves `body` (or, with option "fill", generated bytes) for GET `path` on every store host,
    // unsigned, shaped by the options of tests/fakes/README.md; the URL on host "dl.<endpoint>".
    std::string serve_download(const std::string& path, const std::string& body,
                               const std::map<std::string, std::string>& options = {}) {
        api::QueryPairs query{{"path", path}};
        for (const auto& [k, v] : options) query.emplace_back(k, v);
        auto r = plain_http.send({.method = api::Method::Put,
                                  .url = control_url + "/__control/store/download",
                                  .query = std::move(query),
                                  .body = body});
        if (!r || r->status != 200) ADD_FAILURE() << "download route " << path << ": " << (r ? r->body : r.error().display());
        return "https://dl." + endpoint + path;
    }

    // Every https request on port 443 goes to the store; the backend (another port) is untouched.
    std::string connect_to() const { return ":443:127.0.0.1:" + std::to_string(store_port); }
    api::HttpClient client() const {
        return *api::HttpClient::build({.extra_ca_file = ca_file, .connect_to = {connect_to()}});
    }

    // Options for a harness on these services, its stderr in this folder; with `store`, also the
    // CA and host mapping through which it reaches the object store.
    HarnessOptions harness_options(std::filesystem::path data, bool store = false,
                                   std::chrono::milliseconds answer_timeout = std::chrono::seconds(30)) const {
        HarnessOptions o{.base_url = backend, .data = std::move(data), .stderr_file = dir() / "harness.err"};
        if (store) o.extra_args = {"--ca-file", ca_file, "--connect-to", connect_to()};
        o.answer_timeout = answer_timeout;
        return o;
    }

    // Signs `auth` in as the default operator (organisation "tenant-a") through the backend.
    void sign_in(auth::AuthStore& auth) {
        api::ApiCall call{.method = api::Method::Post,
                          .path = "/auth/login",
                          .bearer = false,
                          .form = api::QueryPairs{{"username", "operator"}, {"password", "operator-pass"}}};
        auto data = api::parse_auth_response<auth::LoginData>(*api::send_api(plain_http, backend, nullptr, call));
        ASSERT_TRUE(data.has_value()) << data.error().display();
        ASSERT_TRUE(auth::establish_session(auth, std::move(*data), false).has_value());
    }

    std::string backend, control_url, ca_file, endpoint, region;
    int store_port = 0;
    api::HttpClient plain_http = *api::HttpClient::build();

private:
    TempFolder folder_;               // declared first: removed after the process has stopped
    std::unique_ptr<Child> process_;  // closing its stdin stops it
};

// A suite whose tests share one stand-in process: started before the suite's first test (its
// folder named after the suite), reset before each test, stopped after the last. A suite's own
// preparation goes in `prepare`, which runs only when the services are up.
class StandInSuite : public ::testing::Test {
public:
    static inline StandIn* standin = nullptr;

protected:
    static void SetUpTestSuite() {
        standin = new StandIn(std::string("tavik-") + ::testing::UnitTest::GetInstance()->current_test_suite()->name());
    }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(standin->running()) << "the stand-in services did not start";
        standin->reset();
        prepare();
    }
    virtual void prepare() {}
};

// A signed-out session store that never touches the system keyring.
inline std::shared_ptr<auth::AuthStore> memory_auth_store() {
    return std::make_shared<auth::AuthStore>(std::make_shared<auth::MemoryCredentialStore>());
}

// A gnome-keyring daemon serving the Secret Service on a private D-Bus session (so no desktop
// session is needed), until this object ends. On success this process's DBUS_SESSION_BUS_ADDRESS
// points at it, so the store under test talks to the same keyring.
class KeyringSession {
public:
    explicit KeyringSession(std::chrono::milliseconds timeout = std::chrono::seconds(30)) : folder_("tavik-keyring") {
        for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
            if (!on_path(tool)) {
                skip_reason_ = std::string("no D-Bus session available here: ") + tool + " is not installed";
                return;
            }
        }
        const std::filesystem::path home = folder_.path() / "home";
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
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
        const auto err = folder_.path() / "keyring.err";
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-run-session", "--", "bash", "-c", script},
            std::map<std::string, std::optional<std::string>>{{"HOME", home.string()},
                                                              {"XDG_DATA_HOME", (home / "data").string()},
                                                              {"XDG_RUNTIME_DIR", (home / "run").string()}},
            err);
        auto line = child_->read_line(timeout);
        if (!line || line->empty()) {
            skip_reason_ = "no D-Bus session could be started: " + read_file(err);
            child_.reset();
            return;
        }
        bus_address_ = *line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    }
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    bool running() const { return child_ != nullptr; }
    const std::string& bus_address() const { return bus_address_; }
    // Why it is not running.
    const std::string& skip_reason() const { return skip_reason_; }

private:
    TempFolder folder_;  // declared first: removed after the session has ended
    std::unique_ptr<Child> child_;
    std::string bus_address_, skip_reason_;
};

}  // namespace tavik::testing
