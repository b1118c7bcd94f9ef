#pragma once
// The program's one logger: level Info, two sinks (console and a rotating file), local-time
// stamps, lines "[date][time][LEVEL][target] message", one line per record.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavik::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kTargetPrefix = "tavik_desktop_tool_lib::";
inline constexpr std::size_t kRotateBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kFilesKept = 5;
inline constexpr std::string_view kLogFileName = "Tavik Desktop Tool Test.log";

enum class Console { Stdout, Stderr, None };

struct Settings {
    std::filesystem::path log_dir;  // empty: no file sink
    Console console = Console::Stdout;
    std::size_t rotate_bytes = kRotateBytes;
    std::size_t files_kept = kFilesKept;
};

// Installs the sinks. Until it is called, records go to stderr with the same layout.
void init(const Settings& settings);
// Flushes and drops the sinks (tests re-initialise between cases).
void shutdown();
void flush();

// The log file currently written to (empty without a file sink).
std::filesystem::path current_file();

// Every record goes through here: control characters of the target and the message are written
// as "\n", "\r", "\t" or "\xNN", so a record is always one line.
void write(Level level, std::string_view target, std::string_view message);

// The text with control characters (below 0x20, and 0x7F) escaped as `write` does.
std::string escape_controls(std::string_view text);

// `module` is the module path below the crate, e.g. "upload::history".
inline std::string target(std::string_view module) {
    return std::string(kTargetPrefix) + std::string(module);
}

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tavik::log
