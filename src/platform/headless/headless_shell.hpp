#pragma once
// A shell without a window: events go to a callback (the harness prints them, tests record them).

#include <functional>
#include <mutex>
#include <vector>

#include "platform/shell.hpp"

namespace tavik::platform {

class HeadlessShell final : public Shell {
public:
    using EventSink = std::function<void(std::string_view, const nlohmann::ordered_json&)>;

    HeadlessShell(std::optional<std::filesystem::path> data_dir, EventSink sink = {});

    bool emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    std::optional<std::filesystem::path> data_dir() const override { return data_dir_; }
    std::optional<std::filesystem::path> log_dir() const override;
    void exit(int code) override;

    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    // Every event emitted so far, in order.
    std::vector<Event> events() const;
    // The code passed to exit(), if any (the headless shell records it and calls the hook).
    std::optional<int> exit_code() const;
    void on_exit(std::function<void(int)> hook);

private:
    std::optional<std::filesystem::path> data_dir_;
    EventSink sink_;
    mutable std::mutex mu_;
    std::vector<Event> events_;
    std::optional<int> exit_code_;
    std::function<void(int)> exit_hook_;
};

}  // namespace tavik::platform
