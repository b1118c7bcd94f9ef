/*
 * Parses the command line into application options, registers the page services and the hooks that
 * join the shell to the application, then builds the application context on a start-up thread and
 * hands control to the shell's event loop. Options are honoured only in the test build, and a
 * release build rejects any argument through usage. The App is created inside the set-up callback
 * and held in a function-local static, so the invoke and worker hooks check for it and fall back
 * while it does not yet exist. Everything is given to the builder before builder.run is called.
 */
#include "shell/gtk/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/log.hpp"
#include "platform/app_dirs.hpp"
#include "platform/fatal.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "platform/linux_disks.hpp"

namespace tavik::app {

namespace {

// Stack size for the thread that builds the application context: 8 * 1024 * 1024 = 8388608 bytes.
constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

using platform::fatal;

// Prints the message and the usage line to stderr, with the test options' synopsis only in the
// test build, then exits with status 2, so callers such as the value lambda need no return after
// it.
[[noreturn]] void usage(const std::string& message) {
    std::fprintf(stderr, "%s\nusage: tavik-desktop-tool", message.c_str());
#ifdef TAVIK_TEST_BUILD
    std::fprintf(stderr,
                 " [--base-url URL] [--ca-file FILE] [--connect-to HOST:PORT:ADDR:PORT]... "
                 "[--keyring memory|secret-service] [--installer-launcher PROGRAM] [--automation] [--disk-root DIR]");
#endif
    std::fprintf(stderr, "\n");
    std::exit(2);
}

#ifdef TAVIK_TEST_BUILD
// Drives described by a fixture folder (proc/self/mountinfo, sys, run/udev/data, dev below it).
std::optional<std::string> disk_root;
#endif

// In a release build the first argument of any kind ends the process through usage; in the test
// build an unknown option, an unknown keyring or a missing value does.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
#ifdef TAVIK_TEST_BUILD
        // Advances i past the value it returns, so the loop's own ++i then lands on the next
        // option; "--base-url X" uses two slots.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--base-url") {
            options.base_url = value();
        } else if (a == "--ca-file") {
            options.ca_file = value();
        } else if (a == "--connect-to") {
            // May repeat; each value is appended in order.
            options.connect_to.push_back(value());
        } else if (a == "--keyring") {
            std::string k = value();
            if (k == "memory") options.keyring = Options::Keyring::Memory;
            else if (k == "secret-service") options.keyring = Options::Keyring::SecretService;
            else usage("unknown keyring " + k);
        } else if (a == "--installer-launcher") {
            options.installer_launcher = value();
        } else if (a == "--automation") {
            options.automation = true;
        } else if (a == "--disk-root") {
            // Kept in the file-scope disk_root rather than in Options, and read later by the
            // set-up callback.
            disk_root = value();
        } else {
            usage("unknown option " + a);
        }
#else
        usage("unknown option " + a);
#endif
    }
    return options;
}

// Builds the application context on a short-lived thread with an 8 MiB stack and waits for it.
shell::gtk::AppContext build_context() {
    // The optional tells an unset result, meaning the thread stored nothing, apart from a failed
    // build.
    struct Job {
        std::optional<Result<shell::gtk::AppContext>> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // If the stack size cannot be set, no thread is created and rc carries that error to the fatal
    // check below.
    int rc = pthread_attr_setstacksize(&attr, kStartupStack);
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                static_cast<Job*>(p)->result = shell::gtk::app_context();
                return nullptr;
            },
            &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {} (os error {})", std::strerror(rc), rc));
    // Joining before reading job.result makes the thread's write complete and visible; job lives
    // in this frame, so the thread must finish before the function returns.
    pthread_join(thread, nullptr);
    // A missing result and an error result are both fatal; for an error, its display text becomes
    // the message.
    if (!job.result || !*job.result) fatal(job.result ? job.result->error().display() : "the application context was not built");
    return std::move(**job.result);
}

}  // namespace

void run(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    auto log_dir = platform::default_log_dir();

    shell::gtk::ShellBuilder builder;
    // The logging service gets an empty path when no default log folder is known, and writes its
    // console output to stdout.
    builder.service(shell::gtk::link_opener())
        .service(shell::gtk::dialogs())
        .service(shell::gtk::os_info())
        .service(shell::gtk::process_control())
        .service(shell::gtk::key_value_store())
        .service(shell::gtk::logging({.log_dir = log_dir.value_or(std::filesystem::path{}), .console = log::Console::Stdout}));

    // Lives for the rest of the process: run() never returns.
    static std::unique_ptr<App> application;
    // Runs once while the application is built: creates the App from a copy of the options and
    // runs its set-up, which is fatal on failure; in the test build with --disk-root, the disk
    // source is replaced by one reading the fixture folder.
    builder.setup([options](shell::gtk::GtkShell& shell) {
        application = std::make_unique<App>(shell, options);
        if (auto st = setup_app(*application); !st) fatal(setup_failure_message(st.error()));
#ifdef TAVIK_TEST_BUILD
        if (disk_root)
            application->states().manage<platform::DiskSource>(
                std::make_shared<platform::LinuxDiskSource>(platform::DiskRoots::under(*disk_root)));
#endif
    });
    // Commands arriving before set-up has created the App are refused, not queued.
    builder.invoke_handler([](command::Invocation&& inv) {
        if (application) application->dispatch(std::move(inv));
        else refuse_unknown_command(inv);
    });
    // Before the App exists a job runs on its own detached thread; afterwards the App spawns it.
    builder.worker([](std::function<void()> job) {
        if (application) application->spawn(std::move(job));
        else std::thread(std::move(job)).detach();
    });
    builder.automation(options.automation);

    // build_context blocks until the context is built, and only then does the event loop start.
    builder.run(build_context());
}

}  // namespace tavik::app
