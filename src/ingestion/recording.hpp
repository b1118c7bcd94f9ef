#pragma once
// Inspection of one recording folder as the collection device wrote it: the file map, the parts,
// the meta file, and the serial number, collection time and duration with where each came from.
// Never refuses a folder for what is inside it: problems become diagnostics.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "ingestion/ledger.hpp"

namespace tavik::ingestion {

// A meta file above this size is neither read nor digested.
inline constexpr std::uint64_t kMaxMetaBytes = 16ull * 1024 * 1024;

enum class ValueSource : std::uint8_t { Meta, DirectoryName, QualityCheck };
inline constexpr json::VariantName<ValueSource> kValueSourceNames[] = {
    {"meta", ValueSource::Meta},
    {"directoryName", ValueSource::DirectoryName},
    {"qualityCheck", ValueSource::QualityCheck},
};
constexpr std::span<const json::VariantName<ValueSource>> json_variants(ValueSource) { return kValueSourceNames; }

template <class T>
struct SourcedValue {
    T value{};
    ValueSource source = ValueSource::Meta;
    std::optional<std::string> conflict{};
    bool operator==(const SourcedValue&) const = default;
};

struct RecordingPart {
    std::string name{};  // the folder's name as on disk
    std::uint32_t index = 0;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;

    // {"name","index","fileCount","totalBytes"}.
    nlohmann::ordered_json to_json() const;
    bool operator==(const RecordingPart&) const = default;
};

struct RecordingInspection {
    std::string local_path{};
    std::string name{};
    std::vector<RecordingPart> parts{};  // by ascending part number
    std::vector<std::string> diagnostics{};
    std::optional<SourcedValue<std::string>> device_sn{};
    std::optional<std::string> meta_file{};
    std::optional<std::string> meta_digest{};
    std::optional<SourcedValue<UtcTime>> collect_at{};
    std::optional<SourcedValue<std::uint64_t>> duration_seconds{};
    FileMap files{};
    std::uint64_t total_bytes = 0;
    // Files below the folder whose names are not UTF-8: their keys in `files` are lossy texts
    // that name no file on disk.
    std::vector<std::string> non_utf8_files{};
    // Why the recording folder itself could not be listed ("读取目录 {} 失败: {}", also among the
    // diagnostics); the file map is then empty because nothing was read, not because the folder is.
    std::optional<std::string> unreadable{};
};

// The final component of `path` as Linux names it ("/" only; "." components ignored); none for
// a root or a path ending in "..". Shared with binding for the item's name.
std::optional<std::string> final_component(std::string_view path);

// Reads the folder. Fails only with "无法读取目录名: {}" when the path has no final component.
// Blocking.
std::expected<RecordingInspection, std::string> inspect_recording(const std::filesystem::path& path);

// Adds every file below `folder` to `files` keyed by its path relative to `root` ("/" between
// components; a "\" in a name stays). Links are skipped; a folder reached twice (a bind mount
// loop) is not walked again; a folder that cannot be listed adds "读取目录 {} 失败: {}".
void list_recording_files(const std::filesystem::path& root, const std::filesystem::path& folder, FileMap& files,
                          std::uint64_t& total_bytes, std::vector<std::string>& diagnostics);

// The value of `key` at the top of the meta, else inside "device", "session", "info",
// "recording" in that order; null counts as absent.
const json::Value* meta_lookup(const json::Value& meta, std::string_view key);

// "yyyyMMddTHHmmssSSSZ" (exactly 19 characters) as a UTC instant; none when it does not fit.
std::optional<UtcTime> parse_compact_utc_time(std::string_view text);

// "2024-05-01T08:30:00Z" or with 3/6/9 fraction digits: how conflicts and the scan write times.
std::string format_inspection_time(UtcTime t);

}  // namespace tavik::ingestion
