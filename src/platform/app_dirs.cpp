/*
 * Resolves the per-user data, cache and log folders from XDG variables, falling back to the home
 * folder; the log folder is derived from the data folder.
 */
#include "platform/app_dirs.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tavik::platform {

namespace {

// $`variable` when absolute, else the home folder + `fallback`.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
    // An unset, empty or relative value is ignored and falls through to the home-based default.
    if (const char* x = std::getenv(variable); x && *x == '/') return std::filesystem::path(x);
    const char* home = std::getenv("HOME");
    // A missing or relative $HOME falls back to this user's password entry; if that is also absent
    // or relative, the result is nullopt.
    if (!home || *home != '/') {
        const passwd* pw = getpwuid(getuid());
        if (!pw || !pw->pw_dir || *pw->pw_dir != '/') return std::nullopt;
        home = pw->pw_dir;
    }
    return std::filesystem::path(home) / fallback;
}

}  // namespace

std::optional<std::filesystem::path> default_data_dir() {
    auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!base) return std::nullopt;
    return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> default_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> log_dir_of(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / "logs";
}

std::optional<std::filesystem::path> default_log_dir() { return log_dir_of(default_data_dir()); }

}  // namespace tavik::platform
