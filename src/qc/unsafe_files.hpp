#pragma once
// Files that keep a session from being uploaded: symbolic links, files that fail the file safety
// screen, and files that the meta does not declare and that are not named like device files.

#include <filesystem>
#include <string_view>
#include <vector>

#include "qc/meta.hpp"
#include "qc/results.hpp"

namespace tavik::qc {

inline constexpr std::string_view kReasonSymlink = "符号链接";
inline constexpr std::string_view kReasonUnrecognised = "不在 meta 清单中，也不符合设备文件命名";

// Walks the whole session folder (links are listed, never followed; entries that are gone or
// refused are skipped) and returns its unsafe files sorted by `file` byte-wise, each file once: a
// link or a screen failure wins over "unrecognised". A folder that cannot be walked for another
// reason (no descriptor left, an I/O error, a mount cycle, beyond the walk's depth bound) is listed
// itself ("." for the session folder), so nothing below it passes unseen. `meta` is null when the
// meta file is missing or unreadable; then only the naming rules clear a file. Never fails.
std::vector<UnsafeFile> collect_unsafe_files(const std::filesystem::path& session_folder, const Meta* meta);

// Only the naming rule: the files (not links, folders or junk names) that are neither declared by
// `meta` nor named like device files, in walk order.
std::vector<UnsafeFile> unknown_device_files(const std::filesystem::path& session_folder, const Meta* meta);

}  // namespace tavik::qc
