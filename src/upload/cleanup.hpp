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
    // Of deleted_files, those already gone before this run (nothing freed): "goneFiles", written
    // after the keys above so a reader of those alone is unaffected.
    std::uint64_t gone_files = 0;
    nlohmann::ordered_json to_json() const;
};

inline constexpr const char* kFileChangedSinceUpload = "file changed since upload";
inline constexpr const char* kSourceChangedSinceUpload = "source folder changed since upload";

// Never fails: every problem is counted or listed with its reason. Only a regular file (not a
// link) whose size still equals the recorded size, and whose device, inode and change time are
// those recorded when it was queued (where the record kept them), is deleted. The source is its
// real path as resolved when queued (older records: the path as written), opened from "/"
// without following a link at any component (one met fails its files with "{} is a symbolic
// link"), and must still be the folder it was; files and folders below it are reached from that
// handle, other files from "/" the same way. A file counts as already gone only while the source
// folder itself still exists. A key that appears twice is never eligible. Without an absolute
// source no folder is removed.
CleanupReport cleanup_uploaded_files(const UploadRecord& record);

}  // namespace tavik::upload
