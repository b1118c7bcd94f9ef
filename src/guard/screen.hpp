#pragma once
// File safety screen: decides whether one local file may leave the machine, judging only the
// key that names it (path rules) and its first 8192 bytes (content rules). Stateless; every
// function may be called from any thread. Verdicts are Chinese reason texts, never codes.

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::guard {

inline constexpr std::size_t kMaxKeyBytes = 1024;
inline constexpr std::size_t kMaxComponentBytes = 255;
// The content rules never see more than this many leading bytes of a file.
inline constexpr std::size_t kScreenHeaderBytes = 8192;

// nullopt when the file passes, else the reason it fails.
using Verdict = std::optional<std::string>;

struct ScreenFailure {
    std::string file;  // the object key, not the local path
    std::string reason;
    bool operator==(const ScreenFailure&) const = default;
};

// Path rules only; no I/O.
Verdict check_upload_path(std::string_view key);

// Path rules, then the content rules on `header` (the file's first bytes); no I/O.
Verdict check_file_content(std::string_view key, std::string_view header);

// The rules for csv/json/yaml/yml content; no I/O.
Verdict check_text_content(std::string_view header);

// Path rules; then reads at most the first 8192 bytes of `local_path` (a link is followed to its
// target; never blocking on a FIFO or device; regular files only) and applies the content rules.
// Blocking.
Verdict screen_file(const std::filesystem::path& local_path, std::string_view key);

// The screen of files about to be uploaded, over each (local path, object key) pair in order: as
// `screen_file`, except that a link is not followed (it fails as unreadable), as the upload will
// not follow it either. One failure per failing file, keyed by its object key. Empty when all
// pass. Blocking.
std::vector<ScreenFailure> screen_upload_files(
    std::vector<std::pair<std::filesystem::path, std::string>> files);

// Operating-system clutter ("._*", "Thumbs.db", "desktop.ini", ".DS_Store"), byte for byte.
bool is_junk_file_name(std::string_view name);

// False when the final component of `local_path` is a junk name.
bool keep_upload_path(const std::filesystem::path& local_path);

// "file（reason）; file（reason）…" for the first `limit` records, then " 等 {total} 个文件" when
// some were left out. Takes any list of records with `file` and `reason` texts (ScreenFailure,
// the quality check's unsafe-file records).
template <class Records>
    requires requires(const Records& rs) {
        { rs.begin()->file } -> std::convertible_to<std::string_view>;
        { rs.begin()->reason } -> std::convertible_to<std::string_view>;
        { rs.size() } -> std::convertible_to<std::size_t>;
    }
std::string format_screen_failures(const Records& records, std::size_t limit) {
    std::string out;
    std::size_t written = 0;
    for (const auto& r : records) {
        if (written == limit) break;
        if (written > 0) out += "; ";
        out += std::string_view(r.file);
        out += "\uFF08";
        out += std::string_view(r.reason);
        out += "\uFF09";
        ++written;
    }
    if (static_cast<std::size_t>(records.size()) > limit) {
        out += " 等 ";
        out += std::to_string(records.size());
        out += " 个文件";
    }
    return out;
}

}  // namespace tavik::guard
