// Test tool: the library behind a headless shell. Reads command calls as JSON lines on stdin,
// writes results and events as JSON lines on stdout. Logs go to stderr and the log folder.

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/log.hpp"
#include "platform/app_dirs.hpp"
#include "shell/channel.hpp"
#include "platform/fatal.hpp"
#include "shell/headless/headless_shell.hpp"
#include "platform/linux_disks.hpp"

namespace {

// Serialises whole lines written by the event sink and the responder callbacks, so two lines never
// interleave on stdout.
std::mutex out_mu;

// In pieces: a large answer is written where it lies, not copied into one line first.
void write_raw_line(std::string_view head, std::string_view body, std::string_view tail) {
    // The lock covers all three parts and the newline, so no other line can slip between them;
    // each line is flushed so a reader sees it at once.
    std::lock_guard lock(out_mu);
    for (std::string_view part : {head, body, tail}) std::fwrite(part.data(), 1, part.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void write_line(const nlohmann::ordered_json& j) {
    // Compact JSON with invalid UTF-8 replaced instead of throwing; the string is built before
    // taking the lock, so serialising does not hold up other writers.
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Returns 2 instead of exiting, and main returns it as the exit status.
int usage(const char* msg) {
#ifdef TAVIK_TEST_BUILD
    std::fprintf(stderr,
                 "%s\nusage: tavik-harness [--base-url URL] [--ca-file FILE] "
                 "[--connect-to HOST:PORT:ADDR:PORT]... [--keyring memory|secret-service] [--disk-root DIR] "
                 "[--installer-launcher PROGRAM]\n",
                 msg);
#else
    std::fprintf(stderr, "%s\nusage: tavik-harness (this build takes no options)\n", msg);
#endif
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavik;
    app::Options options;
    std::optional<std::string> disk_root;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
#ifdef TAVIK_TEST_BUILD
        // Yields null instead of exiting when no argument follows; each option checks for that and
        // returns usage.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--base-url") {
            auto v = value();
            if (!v) return usage("--base-url needs a value");
            options.base_url = v;
        } else if (a == "--ca-file") {
            auto v = value();
            if (!v) return usage("--ca-file needs a value");
            options.ca_file = v;
        } else if (a == "--connect-to") {
            auto v = value();
            if (!v) return usage("--connect-to needs a value");
            options.connect_to.emplace_back(v);
        } else if (a == "--installer-launcher") {
            auto v = value();
            if (!v) return usage("--installer-launcher needs a value");
            options.installer_launcher = v;
        } else if (a == "--keyring") {
            auto v = value();
            if (!v) return usage("--keyring needs a value");
            std::string k = v;
            if (k == "memory") options.keyring = app::Options::Keyring::Memory;
            else if (k == "secret-service") options.keyring = app::Options::Keyring::SecretService;
            else return usage("unknown keyring");
        } else if (a == "--disk-root") {
            auto v = value();
            if (!v) return usage("--disk-root needs a value");
            disk_root = v;
        } else {
            return usage(("unknown option " + a).c_str());
        }
#else
        // A release build honours none of the test options; accepting them silently would talk
        // to the production backend.
        return usage(("unknown option " + a).c_str());
#endif
    }

    auto data_dir = platform::default_data_dir();
    // The log folder is derived from the data folder; with none known, the logger gets an empty
    // path.
    log::init({.log_dir = platform::log_dir_of(data_dir).value_or(std::filesystem::path{}), .console = log::Console::Stderr});

    // Every event is written out as it comes; none is kept (a long upload emits gigabytes).
    shell::HeadlessShell shell(
        data_dir,
        [](std::string_view name, const nlohmann::ordered_json& payload) {
            // Each event becomes one line {"event":name,"payload":...}; the 0 passed as
            // kept_events makes the shell keep no copy.
            write_line({{"event", name}, {"payload", payload}});
        },
        0);
    app::App application(shell, options);
    if (auto st = app::setup_app(application); !st) platform::fatal(app::setup_failure_message(st.error()));
#ifdef TAVIK_TEST_BUILD
    // Disks described by a fixture folder (proc/self/mountinfo, sys, run/udev/data, dev below it).
    if (disk_root)
        application.states().manage<platform::DiskSource>(
            std::make_shared<platform::LinuxDiskSource>(platform::DiskRoots::under(*disk_root)));
#endif
    // Flushes logs and stdout, then ends with _Exit, which runs no destructors or atexit handlers,
    // so anything buffered must be flushed here first.
    shell.on_exit([&](int code) {
        log::flush();
        std::fflush(stdout);
        std::_Exit(code);
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        // Blank or whitespace-only lines are skipped without any answer.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        shell::CallMessage msg = shell::parse_call_message(line);
        line = std::string();  // a large argument is not kept twice
        // Shared so each of the three responder lambdas holds the id past this loop iteration,
        // since an answer may come after dispatch returns.
        auto id = std::make_shared<const nlohmann::ordered_json>(std::move(msg.id));
        if (msg.error) {
            // A malformed line still gets an err answer carrying whatever id was parsed.
            write_line({{"id", *id}, {"err", fmt::format("invalid request line: {}", *msg.error)}});
            continue;
        }
        if (!msg.cmd) {
            write_line({{"id", *id}, {"err", "invalid request line: expected {\"id\",\"cmd\",\"args\"}"}});
            continue;
        }
        command::Invocation inv;
        inv.command = std::move(*msg.cmd);
        inv.args = std::move(msg.args);
        inv.bytes_payload = msg.bytes;
        inv.responder.resolve = [id](const nlohmann::ordered_json& v) { write_line({{"id", *id}, {"ok", v}}); };
        inv.responder.reject = [id](const nlohmann::ordered_json& v) { write_line({{"id", *id}, {"err", v}}); };
        inv.responder.resolve_text = [id](std::string_view text) {
            // Writes text as the ok value without parsing it. For id 7 the head dumps as
            // {"id":7,"ok":null}; dropping its last five characters, "null}", leaves {"id":7,"ok":
            // and the closing "}" follows the text, so the line is valid JSON only if text is.
            std::string head = nlohmann::ordered_json({{"id", *id}, {"ok", nullptr}})
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            head.resize(head.size() - 5);  // the trailing null}
            write_raw_line(head, text, "}");
        };
        application.dispatch(std::move(inv));
    }
    // At end of input, waits for dispatched work to finish before flushing the logs and returning
    // 0, so late answers are still written.
    application.wait_idle();
    log::flush();
    return 0;
}
