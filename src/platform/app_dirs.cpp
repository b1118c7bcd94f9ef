#include "platform/app_dirs.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tavik::platform {

std::optional<std::filesystem::path> default_data_dir() {
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
        base = x;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || *home != '/') {
            const passwd* pw = getpwuid(getuid());
            if (!pw || !pw->pw_dir || *pw->pw_dir != '/') return std::nullopt;
            home = pw->pw_dir;
        }
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / kAppIdentifier;
}

std::optional<std::filesystem::path> log_dir_of(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / "logs";
}

std::optional<std::filesystem::path> default_log_dir() { return log_dir_of(default_data_dir()); }

}  // namespace tavik::platform
