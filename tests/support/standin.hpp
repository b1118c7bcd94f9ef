#pragma once
// The stand-in backend and object store (tests/fakes/standin.py) with a client for its control
// API, and a private keyring session for tests of the Secret Service store.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/pipeline.hpp"
#include "auth/commands.hpp"
#include "auth/credential_store.hpp"
#include "auth/store.hpp"
#include "support/files.hpp"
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

    // Every https request on port 443 goes to the store; the backend (another port) is untouched.
    std::string connect_to() const { return ":443:127.0.0.1:" + std::to_string(store_port); }
    api::HttpClient client() const {
        return *api::HttpClient::build({.extra_ca_file = ca_file, .connect_to = {connect_to()}});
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
