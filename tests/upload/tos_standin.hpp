#pragma once
// The stand-in backend and object store (tests/fakes/standin.py), started once per test binary
// and reset before each test, with the client settings that reach them and a sign-in helper.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/pipeline.hpp"
#include "auth/commands.hpp"
#include "auth/credential_store.hpp"
#include "auth/store.hpp"
#include "support/process.hpp"

namespace tavik::testing {

class StandIn {
public:
    static constexpr auto kTimeout = std::chrono::seconds(30);

    // The binary's one instance; started on first use.
    static StandIn& get() {
        static StandIn instance;
        return instance;
    }

    bool running() const { return !backend.empty(); }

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
    int credentials_fetches() { return control(api::Method::Get, "/__control/counters")["credentials_fetches"]; }
    // Backend requests to one path ("/api/v1/...").
    nlohmann::json requests(const std::string& path) {
        return control(api::Method::Get, "/__control/requests?path=" + path);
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

    std::filesystem::path dir;
    std::string backend, control_url, ca_file, endpoint, region;
    int store_port = 0;
    api::HttpClient plain_http = *api::HttpClient::build();

private:
    StandIn() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-tos-standin-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        process_ = std::make_unique<Child>(
            std::vector<std::string>{"python3", std::string(TAVIK_SOURCE_DIR) + "/tests/fakes/standin.py",
                                     "--state-dir", (dir / "standin").string()},
            std::map<std::string, std::optional<std::string>>{}, dir / "standin.err");
        auto line = process_->read_line(kTimeout);
        auto ports = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
        if (!ports.is_object()) return;
        backend = ports.value("backend", "");
        control_url = ports.value("control", "");
        ca_file = ports.value("ca_file", "");
        endpoint = ports.value("endpoint", "");
        region = ports.value("region", "");
        store_port = ports.value("store_port", 0);
    }
    ~StandIn() {
        process_.reset();  // closing its stdin stops it
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::unique_ptr<Child> process_;
};

// A signed-out session store that never touches the system keyring.
inline std::shared_ptr<auth::AuthStore> memory_auth_store() {
    return std::make_shared<auth::AuthStore>(std::make_shared<auth::MemoryCredentialStore>());
}

}  // namespace tavik::testing
