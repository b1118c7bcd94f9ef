/*
 * Keeps one process-wide set of spdlog sinks and a cache of one logger per escaped target, all
 * held in a function-local State guarded by a single mutex. init() replaces the sinks with a
 * console sink chosen by Settings plus an optional rotating file, shutdown() drops them, and
 * write() installs a stderr sink on first use when neither has run. Each record is filtered below
 * Info, has its target and message escaped onto one line, and goes through the cached logger whose
 * name fills the target field. Each logger holds the sinks it was built with, so init() and
 * shutdown() clear the cache along with the sinks.
 */
#include "core/log.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tavik::log {

namespace {

// spdlog's own level names are lower case and say "warning"; the layout wants these.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // Any level outside the five listed, such as critical, is written as ERROR.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARN"; break;
            case spdlog::level::err: name = "ERROR"; break;
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // The flag keeps no state, so a fresh instance serves as the copy each sink's formatter needs.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    // The end of line is a bare "\n" rather than the platform default.
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    // %* is the flag registered just before, so a warning on target "a::b" reads
    // "[date][time][WARN][a::b] text".
    f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
    return f;
}

struct State {
    std::mutex mu;
    std::vector<spdlog::sink_ptr> sinks;
    std::filesystem::path file;
    // One spdlog logger per target; spdlog puts the logger name where the target goes.
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    bool initialised = false;
};

// Built on first use; a function-local static is initialised once even when several threads log at
// the same moment.
State& state() {
    static State s;
    return s;
}

// The return after the switch covers a Level value outside the named ones.
spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

// Called with mu held; after shutdown() clears initialised, the next write() installs a fresh
// stderr sink.
void ensure_default(State& s) {
    if (s.initialised) return;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(make_formatter());
    s.sinks = {sink};
    s.initialised = true;
}

bool is_control(char ch) {
    // The cast keeps bytes from 0x80 up, such as UTF-8 sequences, from reading as negative and
    // being escaped.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    // The common case, nothing to escape, costs a single copy.
    if (std::ranges::none_of(text, is_control)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        if (!is_control(ch)) {
            out += ch;
            continue;
        }
        switch (ch) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Any other control byte becomes two lower-case hex digits, e.g. 0x1B becomes "\x1b".
            default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(ch)); break;
        }
    }
    return out;
}

void init(const Settings& settings) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Old sinks are flushed before they are dropped so buffered lines reach their file.
    for (auto& sink : s.sinks) sink->flush();
    s.sinks.clear();
    s.loggers.clear();
    s.file.clear();
    switch (settings.console) {
        case Console::Stdout: s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>()); break;
        case Console::Stderr: s.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>()); break;
        case Console::None: break;
    }
    if (!settings.log_dir.empty()) {
        std::error_code ec;
        // The error_code form does not throw; if the directory cannot be made, the sink
        // constructor below fails and the catch handles it.
        std::filesystem::create_directories(settings.log_dir, ec);
        s.file = settings.log_dir / std::string(kLogFileName);
        try {
            // The live file plus the rotated ones make up the kept files.
            std::size_t rotated = settings.files_kept > 0 ? settings.files_kept - 1 : 0;
            s.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                s.file.string(), settings.rotate_bytes, rotated));
        } catch (const std::exception& e) {
            s.file.clear();
            // Logging must never stop the program; say so on the console sinks only.
            for (auto& sink : s.sinks) {
                // Formatters are set here as well because the loop below has not run yet, so the
                // warning already has the final layout.
                sink->set_formatter(make_formatter());
            }
            // A throwaway logger that is never cached; its name fills the warning's target field.
            spdlog::logger tmp("tavik_desktop_tool_lib", s.sinks.begin(), s.sinks.end());
            tmp.warn("log file unavailable: {}", e.what());
        }
    }
    for (auto& sink : s.sinks) {
        sink->set_formatter(make_formatter());
        sink->set_level(spdlog::level::info);
    }
    s.initialised = true;
}

void shutdown() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    for (auto& sink : s.sinks) sink->flush();
    s.loggers.clear();
    s.sinks.clear();
    s.file.clear();
    s.initialised = false;
}

void flush() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    for (auto& sink : s.sinks) sink->flush();
}

std::filesystem::path current_file() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    return s.file;
}

void write(Level level, std::string_view target_text, std::string_view message) {
    // This relies on the enum order Trace < Debug < Info, so Trace and Debug records are dropped
    // before any escaping work.
    if (level < Level::Info) return;
    // One record is one line whatever its texts hold: a path or a server's reply with a line
    // break must not start a line of its own that reads like a real record.
    const std::string target = escape_controls(target_text);
    const std::string line = escape_controls(message);
    auto& s = state();
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(s.mu);
        ensure_default(s);
        auto it = s.loggers.find(target);
        if (it == s.loggers.end()) {
            // A new target gets a logger over the current sinks; flushing at Info means every
            // record that passes the filter is flushed at once.
            auto l = std::make_shared<spdlog::logger>(target, s.sinks.begin(), s.sinks.end());
            l->set_level(spdlog::level::info);
            l->flush_on(spdlog::level::info);
            it = s.loggers.emplace(target, std::move(l)).first;
        }
        // The shared_ptr is copied out so logging runs without the lock and the logger survives a
        // concurrent init() that clears the cache.
        logger = it->second;
    }
    try {
        // Passing the text as an argument to "{}" keeps braces in the message from being read as
        // format fields.
        logger->log(to_spd(level), "{}", line);
    } catch (...) {
        // A failing sink must not fail the operation that logs.
    }
}

}  // namespace tavik::log
