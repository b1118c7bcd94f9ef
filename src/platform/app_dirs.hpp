#pragma once
// Per-user folders of the application (XDG on Linux).

#include <filesystem>
#include <optional>

namespace tavik::platform {

inline constexpr const char* kAppIdentifier = "com.tavik.desktop.tool.test";

// $XDG_DATA_HOME (or ~/.local/share) + the identifier; nullopt without a home.
std::optional<std::filesystem::path> default_data_dir();
// The data folder + "/logs".
std::optional<std::filesystem::path> default_log_dir();
// The logs folder of a data folder; nullopt without one.
std::optional<std::filesystem::path> log_dir_of(const std::optional<std::filesystem::path>& data_dir);
// $XDG_CACHE_HOME (or ~/.cache), the user's own cache folder; nullopt without a home.
std::optional<std::filesystem::path> default_cache_dir();

}  // namespace tavik::platform
