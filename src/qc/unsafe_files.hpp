#pragma once
// Files that keep a session from being uploaded: symbolic links, files that fail the file safety
// screen, and files that the meta does not declare and that are not named like device files.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tavik::qc {

struct UnsafeFinding {
    std::string file;  // relative to the session folder, components joined by "/"
    std::string reason;
    bool operator==(const UnsafeFinding&) const = default;
};

inline constexpr std::string_view kReasonSymlink = "符号链接";
inline constexpr std::string_view kReasonUnrecognised = "不在 meta 清单中，也不符合设备文件命名";

// `declared_files` is every file the meta declares, "\" already turned into "/" (empty without a
// meta); only membership counts. Walks the whole folder (links are listed, never followed;
// unreadable entries are skipped) and returns the findings sorted by `file` byte-wise, each file
// once: a link or a screen failure wins over "unrecognised". Never fails.
std::vector<UnsafeFinding> collect_unsafe_files(const std::filesystem::path& session_folder,
                                                std::span<const std::string> declared_files);

// Only the naming rule: the files (not links, folders or junk names) that are neither declared
// nor named like device files, in walk order.
std::vector<UnsafeFinding> unknown_device_files(const std::filesystem::path& session_folder,
                                                std::span<const std::string> declared_files);

}  // namespace tavik::qc
