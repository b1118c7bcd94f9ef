// Test tool: the library behind a headless shell. Reads command calls as JSON lines on stdin,
// writes results and events as JSON lines on stdout. Logs go to stderr and the log folder.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/log.hpp"
#include "platform/app_dirs.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/linux_disks.hpp"

namespace {

// Keeps each output line whole, so lines from responders and from the event sink never interleave.
std::mutex out_mu;

void write_line(const nlohmann::ordered_json& j) {
    // Compact single-line dump; invalid UTF-8 in strings is replaced instead of throwing.
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Prints the reason and the synopsis to stderr and returns 2, which main returns as its exit code.
int usage(const char* msg) {
    std::fprintf(stderr,
                 "%s\nusage: tavik-harness [--base-url URL] [--ca-file FILE] "
                 "[--connect-to HOST:PORT:ADDR:PORT]... [--keyring memory|secret-service] [--disk-root DIR]\n",
                 msg);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavik;
    app::Options options;
    std::optional<std::string> disk_root;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as this option's value and advances i past it; yields nullptr
        // when the option is the last argument.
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
            // Repeatable: each occurrence is appended.
            options.connect_to.emplace_back(v);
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
    }

    auto data_dir = platform::default_data_dir();
    // Without a data folder, an empty log folder path is passed.
    log::init({.log_dir = data_dir ? *data_dir / "logs" : std::filesystem::path{}, .console = log::Console::Stderr});

    // Each event the shell emits becomes an {"event","payload"} line on stdout.
    platform::HeadlessShell shell(data_dir, [](std::string_view name, const nlohmann::ordered_json& payload) {
        write_line({{"event", name}, {"payload", payload}});
    });
    app::App application(shell, options);
    if (auto st = app::setup_app(application); !st) {
        std::fprintf(stderr, "Failed to setup app: %s\n", st.error().display().c_str());
        // std::_Exit ends the process without running destructors or atexit handlers.
        std::_Exit(1);
    }
#ifdef TAVIK_TEST_BUILD
    // Disks described by a fixture folder (proc/self/mountinfo, sys, run/udev/data, dev below it).
    if (disk_root)
        application.states().manage<platform::DiskSource>(
            std::make_shared<platform::LinuxDiskSource>(platform::DiskRoots::under(*disk_root)));
#endif
    // An exit request flushes the logs and stdout, then ends the process at once with the given
    // code, so the read loop below goes no further.
    shell.on_exit([&](int code) {
        log::flush();
        std::fflush(stdout);
        std::_Exit(code);
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        // Lines made only of spaces, tabs and carriage returns are skipped with no reply.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::json req;
        try {
            req = nlohmann::json::parse(line);
        } catch (const std::exception& e) {
            // An unparsable line has no readable id, so its reply carries a null id.
            write_line({{"id", nullptr}, {"err", fmt::format("invalid request line: {}", e.what())}});
            continue;
        }
        // A request must be an object with a string cmd. The error reply echoes the id when there
        // is one, otherwise null.
        if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
            write_line({{"id", nlohmann::ordered_json(req.is_object() && req.contains("id") ? req["id"] : nlohmann::json())},
                        {"err", "invalid request line: expected {\"id\",\"cmd\",\"args\"}"}});
            continue;
        }
        // Each responder captures the id by value, so every reply carries the request's id,
        // whatever its JSON type.
        nlohmann::json id = req.contains("id") ? req["id"] : nullptr;
        platform::Invocation inv;
        inv.command = req["cmd"].get<std::string>();
        inv.args = req.contains("args") ? req["args"] : nlohmann::json::object();
        inv.bytes_payload = req.value("bytes", false);
        inv.responder.resolve = [id](const nlohmann::ordered_json& v) { write_line({{"id", nlohmann::ordered_json(id)}, {"ok", v}}); };
        inv.responder.reject = [id](const nlohmann::ordered_json& v) { write_line({{"id", nlohmann::ordered_json(id)}, {"err", v}}); };
        // The name is copied before inv is moved into invoke, so the not-found reply can still use
        // it.
        std::string name = inv.command;
        if (!application.invoke(std::move(inv)))
            write_line({{"id", nlohmann::ordered_json(id)}, {"err", app::command_not_found_text(name)}});
    }
    // Once stdin ends, wait_idle runs before the final log flush and the exit with code 0.
    application.wait_idle();
    log::flush();
    return 0;
}
