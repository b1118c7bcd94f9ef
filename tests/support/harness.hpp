#pragma once
// One tavik-harness process driven over JSON lines: commands are sent one at a time and answered
// in order. `Json` is the type answers are read into: ordered_json where a test checks the order
// of keys the harness wrote.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/process.hpp"

namespace tavik::testing {

struct HarnessOptions {
    std::string base_url;
    std::filesystem::path data;         // its XDG_DATA_HOME
    std::filesystem::path stderr_file;  // appended to
    std::vector<std::string> extra_args = {};  // e.g. --ca-file, --connect-to
    // The Secret Service keyring on this D-Bus session; none: the in-memory credential store.
    std::optional<std::string> bus_address = std::nullopt;
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(30);
};

template <class Json = nlohmann::ordered_json>
class Harness {
public:
    explicit Harness(HarnessOptions options) : options_(std::move(options)) {
        std::vector<std::string> argv{TAVIK_HARNESS_PATH, "--base-url", options_.base_url};
        argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
        argv.insert(argv.end(), {"--keyring", options_.bus_address ? "secret-service" : "memory"});
        child_ = std::make_unique<Child>(
            argv,
            std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", options_.data.string()},
                                                              {"DBUS_SESSION_BUS_ADDRESS", options_.bus_address}},
            options_.stderr_file);
    }

    // The answer line of one command; an empty object (and a test failure) when none came.
    Json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        int id = ++next_id_;
        child_->write_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        while (auto line = child_->read_line(options_.answer_timeout)) {
            auto j = Json::parse(*line, nullptr, false);
            if (j.is_object() && j.contains("id") && j["id"] == id) return j;
        }
        ADD_FAILURE() << "no answer to " << cmd;
        return Json::object();
    }
    Json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
        return a.value("ok", Json());
    }
    Json err(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a.contains("err")) << cmd << ": " << a.dump();
        return a.value("err", Json());
    }
    // Signs in as the stand-in's default operator; `remember` is sent only when given.
    Json login(std::optional<bool> remember = std::nullopt) {
        nlohmann::json req{{"username", "operator"}, {"password", "operator-pass"}};
        if (remember) req["remember"] = *remember;
        return ok("login", {{"req", req}});
    }

    std::filesystem::path app_data() const { return options_.data / "com.tavik.desktop.tool.test"; }

    // Ends the process; everything it wrote to stderr and its log folder.
    std::string finish() {
        child_.reset();
        std::string text = read_file(options_.stderr_file);
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 app_data() / "logs", std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::end(it); it.increment(ec))
            if (it->is_regular_file()) text += read_file(it->path());
        return text;
    }

private:
    HarnessOptions options_;
    std::unique_ptr<Child> child_;
    int next_id_ = 0;
};

}  // namespace tavik::testing
