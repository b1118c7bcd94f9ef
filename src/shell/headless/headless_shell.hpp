#pragma once
// A shell without a window: events go to a callback (the harness prints them), and the newest
// of them are kept for tests to read.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "command/shell.hpp"

namespace tavik::shell {

class HeadlessShell final : public command::Shell {
public:
    using EventSink = std::function<void(std::string_view, const nlohmann::ordered_json&)>;

    // How many of the newest events are kept by default.
    static constexpr std::size_t kKeptEvents = 1000;

    // Keeps the newest `kept_events` events (none: 0), so a long run does not keep them all.
    HeadlessShell(std::optional<std::filesystem::path> data_dir, EventSink sink = {},
                  std::size_t kept_events = kKeptEvents);

    bool emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    std::optional<std::filesystem::path> data_dir() const override { return data_dir_; }
    std::optional<std::filesystem::path> log_dir() const override;
    void exit(int code) override;

    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    // The newest events kept, oldest first.
    std::vector<Event> events() const;
    // The code passed to exit(), if any (the headless shell records it and calls the hook).
    std::optional<int> exit_code() const;
    void on_exit(std::function<void(int)> hook);

private:
    std::optional<std::filesystem::path> data_dir_;
    EventSink sink_;
    std::size_t kept_events_;
    mutable std::mutex mu_;
    std::deque<Event> events_;
    std::optional<int> exit_code_;
    std::function<void(int)> exit_hook_;
};

}  // namespace tavik::shell
