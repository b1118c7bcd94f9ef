#pragma once
// The upload settings. Not persisted: every start begins with these defaults.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::upload {

struct UploadConfig {
    std::uint64_t multipart_threshold = 16 * 1024 * 1024;  // bytes: from this size a file goes in parts
    std::uint64_t chunk_size = 8 * 1024 * 1024;            // bytes per part
    std::uint64_t part_concurrency = 4;                    // parts of one file in flight
    std::uint64_t file_concurrency = 3;                    // files of one task in flight (0: no limit)
    std::uint32_t max_retries = 3;                         // retries of a failed object-storage request
    std::uint64_t max_concurrent_tasks = 4;                // upload tasks transferring at once (task slots)

    bool operator==(const UploadConfig&) const = default;

    // All six keys required, non-negative integers within their types; other keys ignored.
    static json::Expected<UploadConfig> from_json(const json::Value& v);
    // The six keys in declared order (snake_case on the wire).
    nlohmann::ordered_json to_json() const;
};

// Bounds beyond the types, so no setting can divide by zero, starve a transfer, exceed the
// store's part limit or overflow the backoff. A zero file_concurrency means "no limit" and is
// served with at most this many files at once.
inline constexpr std::uint64_t kMaxChunkSize = 5ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxPartConcurrency = 64;
inline constexpr std::uint64_t kMaxFileConcurrency = 64;
inline constexpr std::uint32_t kMaxRetries = 10;
inline constexpr std::uint64_t kMaxConcurrentTasks = 1024;

// `Config` naming the first value out of bounds; nothing otherwise.
Status check_upload_config(const UploadConfig& config);

// The page's argument reader for `config`.
std::optional<std::string> read_arg(const json::Value& v, UploadConfig& out);

}  // namespace tavik::upload
