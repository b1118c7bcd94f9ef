#pragma once
// The application object: the shell it runs on, the shared states, the runtime and dispatch.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "command/states.hpp"
#include "core/runtime/runtime.hpp"

namespace tavik::app {

// Test-build overrides; a release build ignores them.
struct Options {
    std::optional<std::string> base_url;
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;  // "HOST:PORT:ADDR:PORT"
    enum class Keyring { SecretService, Memory } keyring = Keyring::SecretService;
    bool automation = false;
    // Run in place of pkexec when installing an update (tests record its arguments).
    std::optional<std::string> installer_launcher;
};

class App {
public:
    App(command::Shell& shell, Options options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    command::Context& context() { return ctx_; }
    command::StateRegistry& states() { return states_; }
    command::Shell& shell() { return shell_; }
    const Options& options() const { return options_; }

    // The dispatcher: false when the name matches no command.
    bool invoke(command::Invocation&& inv);
    // The dispatcher, refusing an unknown name with "Command {} not found".
    void dispatch(command::Invocation&& inv);

    // The runtime that command bodies and background tasks run on.
    runtime::Runtime& runtime() { return *runtime_; }

    // Starts a detached task on the runtime, counted until it ends.
    void spawn(std::function<void()> job);
    // The same on the runtime's transfer lane.
    void spawn_transfer(std::function<void()> job);

    // Blocks until no task started through this object is running (the harness at end of input).
    void wait_idle();

private:
    command::Shell& shell_;
    Options options_;
    command::StateRegistry states_;
    command::Context ctx_;
    struct Tasks;
    std::shared_ptr<Tasks> tasks_;
    // Last, so it is torn down (running its queued jobs) while the states still exist.
    std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace tavik::app
