/*
 * Stands in for a windowed shell: events go to an optional sink and, when kept_events is above
 * zero, into a bounded queue of the latest events for inspection. Exit records the code and calls
 * the registered hook. One mutex guards the kept events, the exit code and the hook.
 */
#include "shell/headless/headless_shell.hpp"

#include "platform/app_dirs.hpp"

namespace tavik::shell {

HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> data_dir, EventSink sink, std::size_t kept_events)
    : data_dir_(std::move(data_dir)), sink_(std::move(sink)), kept_events_(kept_events) {}

bool HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (kept_events_ > 0) {
        std::lock_guard lock(mu_);
        // When full, the oldest goes first: with kept_events 3, the fourth event drops the first.
        if (events_.size() >= kept_events_) events_.pop_front();
        events_.push_back({std::string(event), payload});
    }
    if (sink_) sink_(event, payload);
    return true;
}

std::optional<std::filesystem::path> HeadlessShell::log_dir() const { return platform::log_dir_of(data_dir_); }

void HeadlessShell::exit(int code) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(mu_);
        exit_code_ = code;
        hook = exit_hook_;
    }
    // The hook is copied under the lock and called outside it, so a hook that ends the process or
    // calls back into the shell does not hold mu_.
    if (hook) hook(code);
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
    std::lock_guard lock(mu_);
    return {events_.begin(), events_.end()};
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(mu_);
    return exit_code_;
}

void HeadlessShell::on_exit(std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    exit_hook_ = std::move(hook);
}

}  // namespace tavik::shell
