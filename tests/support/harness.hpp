#pragma once
// One tavik-harness process driven over JSON lines: commands are sent one at a time and answered
// in order. `Json` is the type answers are read into: ordered_json where a test checks the order
// of keys the harness wrote.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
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

    // Sends one command without waiting; its id, for `answer`.
    int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        int id = ++next_id_;
        child_->write_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        return id;
    }
    // The answer line to the command with that id; an empty object (and a test failure) when none
    // came in time. Events read meanwhile are kept for `wait_event`.
    Json answer(int id) {
        auto deadline = std::chrono::steady_clock::now() + options_.answer_timeout;
        for (;;) {
            if (auto it = answers_.find(id); it != answers_.end()) {
                Json a = std::move(it->second);
                answers_.erase(it);
                return a;
            }
            if (!read_one(deadline)) break;
        }
        ADD_FAILURE() << "no answer to call " << id;
        return Json::object();
    }
    // The answer line of one command; an empty object (and a test failure) when none came.
    Json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        int id = send(cmd, args);
        Json a = answer(id);
        if (a.empty()) ADD_FAILURE() << "no answer to " << cmd;
        return a;
    }

    // The first event of that name (oldest first) whose payload `match` accepts, taken out of the
    // queue; nullopt when none arrived within `timeout`. Other events stay queued in order.
    std::optional<Json> wait_event(
        const std::string& name, const std::function<bool(const Json&)>& match = [](const Json&) { return true; },
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t seen = 0;
        for (;;) {
            for (; seen < events_.size(); ++seen) {
                const Json& e = events_[seen];
                if (e.value("event", std::string()) == name && match(e.value("payload", Json()))) {
                    Json payload = e.value("payload", Json());
                    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(seen));
                    return payload;
                }
            }
            if (!read_one(deadline)) return std::nullopt;
        }
    }
    // Every event line received so far and not taken, oldest first ({"event","payload"}).
    const std::deque<Json>& events() const { return events_; }
    // Reads what has already arrived (waiting at most `wait`), so `events()` is current.
    void drain(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (read_one(deadline)) {
        }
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

    // Ends the process at once with SIGKILL, as a crash or a power cut would: nothing is saved
    // on the way out.
    void kill() {
        if (child_ && child_->pid() > 0) ::kill(-child_->pid(), SIGKILL);
        child_.reset();
    }

    // The harness's process id while it runs.
    pid_t pid() const { return child_ ? child_->pid() : -1; }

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
    // One line from the harness, filed as an answer or an event; false at the deadline or at the
    // end of its output.
    bool read_one(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = child_->read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return false;
        auto j = Json::parse(*line, nullptr, false);
        if (!j.is_object()) {
            ADD_FAILURE() << "harness wrote a line that is not a JSON object: " << *line;
        } else if (j.contains("event")) {
            events_.push_back(std::move(j));
        } else if (j.contains("id")) {
            // A line the harness could not read at all is answered with id null: filed as 0.
            int id = j["id"].is_number_integer() ? j["id"].template get<int>() : 0;
            answers_[id] = std::move(j);
        } else {
            ADD_FAILURE() << "harness line is neither an answer nor an event: " << *line;
        }
        return true;
    }

    HarnessOptions options_;
    std::unique_ptr<Child> child_;
    int next_id_ = 0;
    std::map<int, Json> answers_;
    std::deque<Json> events_;
};

}  // namespace tavik::testing
