#pragma once
// The upload settings. Not persisted: every start begins with these defaults.

#include <cstdint>

namespace tavik::upload {

struct UploadConfig {
    std::uint64_t multipart_threshold = 16 * 1024 * 1024;  // bytes: from this size a file goes in parts
    std::uint64_t chunk_size = 8 * 1024 * 1024;            // bytes per part
    std::uint64_t part_concurrency = 4;                    // parts of one file in flight
    std::uint64_t file_concurrency = 3;                    // files of one task in flight
    std::uint32_t max_retries = 3;                         // retries of a failed object-storage request
    std::uint64_t max_concurrent_tasks = 4;                // upload tasks transferring at once (task slots)

    bool operator==(const UploadConfig&) const = default;
};

}  // namespace tavik::upload
