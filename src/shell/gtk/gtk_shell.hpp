#pragma once
// The desktop shell: one GTK window with a WebKit web view showing the embedded page, the
// command channel (a script message handler with reply), events into the page, page services.

#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/page_services.hpp"
#include "command/shell.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tavik::shell::gtk {

class GtkShell;

// Collects what the program hands to the shell, then builds the shell and runs it.
class ShellBuilder {
public:
    // Runs once the window exists; a failure ends the program through `fatal`.
    using SetupStep = std::function<void(GtkShell&)>;
    // Serves a command call; refuses an unknown name itself. Called off the main thread.
    using InvokeHandler = std::function<void(command::Invocation&&)>;
    // Runs a job off the main thread (the application's runtime).
    using Worker = std::function<void(std::function<void()>)>;

    ShellBuilder& service(std::unique_ptr<PageService> s);
    ShellBuilder& setup(SetupStep step);
    ShellBuilder& invoke_handler(InvokeHandler handler);
    ShellBuilder& worker(Worker worker);
    // Test build: lets WebKitWebDriver drive the window, and enables the shell's test hooks.
    ShellBuilder& automation(bool on);

    // Builds the application from the context and runs the event loop; ends the process.
    [[noreturn]] void run(AppContext context);

private:
    friend class GtkShell;
    std::vector<std::unique_ptr<PageService>> services_;
    SetupStep setup_;
    InvokeHandler invoke_;
    Worker worker_;
    bool automation_ = false;
};

class GtkShell final : public command::Shell {
public:
    GtkShell(ShellBuilder&& builder, AppContext context);
    ~GtkShell() override;

    bool emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    std::optional<std::filesystem::path> data_dir() const override;
    std::optional<std::filesystem::path> log_dir() const override;
    void exit(int code) override;

    // The main window (null before it exists or after it is closed). Main thread only.
    GtkWindow* window() const;

    struct Impl;

private:
    friend class ShellBuilder;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::shell::gtk
