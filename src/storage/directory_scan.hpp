#pragma once
// Listing the files below a folder with their size, kind, MIME type and modification time.
// Reads directory listings and entry metadata only, never file contents, and changes nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavik::storage {

enum class FileKind : std::uint8_t { Image, Video, Audio, Document, Other };

inline constexpr json::VariantName<FileKind> kFileKindNames[] = {
    {"image", FileKind::Image}, {"video", FileKind::Video},   {"audio", FileKind::Audio},
    {"document", FileKind::Document}, {"other", FileKind::Other},
};
constexpr std::span<const json::VariantName<FileKind>> json_variants(FileKind) { return kFileKindNames; }

// From the lower-cased extension alone (without the dot).
FileKind file_kind_for(std::string_view lower_extension);
// "Image", "Video", …: how log lines write a kind.
std::string_view file_kind_log_name(FileKind kind);

struct ScanOptions {
    std::vector<FileKind> kinds{};
    std::vector<std::string> extensions{};
    std::optional<std::uint64_t> min_size{};
    std::optional<std::uint64_t> max_size{};
    std::optional<std::int64_t> modified_after{};
    bool include_hidden = false;
    std::optional<std::uint64_t> max_depth{};

    static json::Expected<ScanOptions> from_json(const json::Value& v);
    // ScanOptions { kinds: [Image], extensions: ["mp4"], min_size: None, … } for the log.
    std::string debug() const;
};

struct ScannedFile {
    std::string path;
    std::string name;
    std::string relative_path;
    std::uint64_t size = 0;
    std::string extension;
    std::string mime_type;
    FileKind kind = FileKind::Other;
    std::int64_t modified_at = 0;

    nlohmann::ordered_json to_json() const;
};

struct DirectoryScan {
    std::string root;
    std::vector<ScannedFile> files;
    std::uint64_t total_size = 0;
    std::uint64_t skipped = 0;

    nlohmann::ordered_json to_json() const;
    // The same as compact text, written without the tree: the command's answer.
    std::string to_json_text() const;
};

// After the last dot, ASCII-lower-cased; empty without a dot or when the only dot leads the name.
std::string file_extension(std::string_view name);

// Hidden on Linux: a name beginning with "." (files and folders), and the system folders that
// Windows leaves on cards ("System Volume Information", "$RECYCLE.BIN", ASCII case ignored).
bool is_hidden_entry(std::string_view name, bool is_folder);

// The tool's own quality-report exports and timestamp analyses, when they sit in the scanned
// folder itself or in a folder named "all_raw_data".
bool is_generated_report(std::string_view name, std::string_view extension, bool parent_is_root,
                         std::string_view parent_name);

// The walk: depth-first in directory order, links not followed below the root, each folder
// entered once (bind mounts cannot loop it) and no deeper than maxDepth or the walk guard's bound.
// Never fails: whatever cannot be read counts in `skipped`. Blocking.
DirectoryScan walk_directory(const std::string& root, const ScanOptions& options);

}  // namespace tavik::storage
