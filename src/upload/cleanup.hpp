#pragma once
// Clean-up after an upload: deletes the local copies of a record's files whose transfer is
// confirmed twice (the file was uploaded and its session's report was accepted), then the folders
// this left empty, never the record's source folder and nothing outside it. A skipped file was
// never uploaded (the bucket only held an object of its length) and is always kept.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "upload/history.hpp"

namespace tavik::upload {

struct CleanupFailure {
    std::string path;
    std::string error;
    bool operator==(const CleanupFailure&) const = default;
};

struct CleanupReport {
    std::uint64_t deleted_files = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t removed_dirs = 0;
    std::uint64_t skipped_files = 0;
    std::vector<CleanupFailure> failed;
    nlohmann::ordered_json to_json() const;
};

inline constexpr const char* kFileChangedSinceUpload = "file changed since upload";

// Never fails: every problem is counted or listed. Only a regular file (not a link) whose size
// still equals the recorded size is deleted. The source is resolved once from "/" without
// following a link at any component (one there fails its files with the system's ELOOP text);
// files and folders below it are reached from that handle, other files from "/" the same way.
// A file counts as already deleted only while the source folder itself still exists. A key
// that appears twice is never eligible. Without an absolute source no folder is removed.
CleanupReport cleanup_uploaded_files(const UploadRecord& record);

}  // namespace tavik::upload
