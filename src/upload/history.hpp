#pragma once
// The upload history: finished upload tasks, newest first, at most 500 after each addition, kept
// in "upload-history.json" (pretty JSON array, written whole after every change, straight from the
// records).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace tavik::upload {

// Wire strings in declared order; a task is finished from Completed on.
enum class UploadTaskStatus : std::uint8_t { Pending, Running, Paused, Completed, PartiallyFailed, Failed, Cancelled };

inline constexpr json::VariantName<UploadTaskStatus> kUploadTaskStatusNames[] = {
    {"pending", UploadTaskStatus::Pending},
    {"running", UploadTaskStatus::Running},
    {"paused", UploadTaskStatus::Paused},
    {"completed", UploadTaskStatus::Completed},
    {"partiallyFailed", UploadTaskStatus::PartiallyFailed},
    {"failed", UploadTaskStatus::Failed},
    {"cancelled", UploadTaskStatus::Cancelled},
};
constexpr std::span<const json::VariantName<UploadTaskStatus>> json_variants(UploadTaskStatus) {
    return kUploadTaskStatusNames;
}

// Where a file really was when its task was queued, and which file it was: clean-up deletes only
// that file, reached along that path. Absent in records written before it was kept.
struct FileOrigin {
    std::string real_path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;

    FileIdentity identity() const { return {device, inode, ctime_sec, ctime_nsec}; }

    static json::Expected<FileOrigin> from_json(const json::Value& v);
    nlohmann::ordered_json to_json() const;
    bool operator==(const FileOrigin&) const = default;
};

// Where a task's source folder really was when it was queued (links above it resolved).
struct SourceOrigin {
    std::string real_path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    static json::Expected<SourceOrigin> from_json(const json::Value& v);
    nlohmann::ordered_json to_json() const;
    bool operator==(const SourceOrigin&) const = default;
};

// One file of a finished task. `status` is free text ("completed", "skipped", "failed",
// "cancelled" as the runner writes it).
struct FileRecord {
    std::string path;
    std::string key;
    std::uint64_t size = 0;
    std::string status;
    std::optional<std::string> error;
    std::optional<FileOrigin> origin{};  // "origin", after the five keys above; left out when unknown

    static json::Expected<FileRecord> from_json(const json::Value& v);
    nlohmann::ordered_json to_json() const;
    bool operator==(const FileRecord&) const = default;
};

// The result-report state of one recording session of a task.
struct SessionRecord {
    std::string session_path;
    std::uint64_t bytes = 0;
    bool reported = false;
    std::optional<std::string> report_error;

    static json::Expected<SessionRecord> from_json(const json::Value& v);
    nlohmann::ordered_json to_json() const;
    bool operator==(const SessionRecord&) const = default;
};

// One finished upload task; its id is the task's id.
struct UploadRecord {
    std::string id;
    std::string source;
    std::string bucket;
    std::string prefix;
    UploadTaskStatus status = UploadTaskStatus::Completed;
    std::uint64_t total_files = 0;
    std::uint64_t completed_files = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t skipped_files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t uploaded_bytes = 0;
    std::int64_t started_at = 0;   // Unix seconds
    std::int64_t finished_at = 0;  // Unix seconds
    std::vector<SessionRecord> sessions;
    std::optional<std::string> error;
    std::optional<std::string> tenant_id;
    std::optional<std::string> config_name;
    std::uint64_t average_speed = 0;  // bytes per second
    std::vector<FileRecord> files;
    std::optional<SourceOrigin> source_origin{};  // "sourceOrigin", after the 19 keys; left out when unknown

    static json::Expected<UploadRecord> from_json(const json::Value& v);
    // All 19 keys in declared order (camelCase), absent texts as null, then "sourceOrigin" when known.
    nlohmann::ordered_json to_json() const;
    bool operator==(const UploadRecord&) const = default;
};

inline constexpr std::size_t kMaxUploadRecords = 500;
inline constexpr const char* kUploadHistoryFile = "upload-history.json";

class UploadHistoryStore {
public:
    UploadHistoryStore(std::filesystem::path path, std::vector<UploadRecord> records);
    UploadHistoryStore(const UploadHistoryStore&) = delete;
    UploadHistoryStore& operator=(const UploadHistoryStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Inserts at the front and drops records past the 500th. Does not save. Returns the number of
    // this change, for saved_through().
    std::uint64_t add_upload_record(UploadRecord record);
    // Replaces the sessions of the first record with that id; false when there is none. Does not
    // save.
    bool set_record_sessions(std::string_view id, std::vector<SessionRecord> sessions);
    std::vector<UploadRecord> list_upload_records() const;
    // The first record with that id, or `Other` "upload record {} not found".
    Result<UploadRecord> find_upload_record(std::string_view id) const;
    // Does not save.
    void clear_upload_records();
    // Writes the whole list (creating the folder): a sibling "upload-history.json.tmp" renamed
    // over the file. Saves run one at a time, so the file always holds one whole snapshot.
    Status save_upload_history();
    // True once a save that holds change `change` (or a later one) has reached the file.
    bool saved_through(std::uint64_t change) const;

private:
    const std::filesystem::path path_;
    mutable std::mutex mu_;  // the history lock: in-memory steps only
    std::vector<std::shared_ptr<const UploadRecord>> records_;  // replaced, never changed in place
    std::uint64_t changes_ = 0;  // every addition, replacement and clear counts one
    std::uint64_t saved_ = 0;    // the changes the file holds
    std::mutex save_mu_;         // orders overlapping saves
};

// Reads the file; never fails. Unreadable (missing, not UTF-8, …): empty, nothing logged. Not a
// list of upload records: empty and the warning "upload history at {} is unreadable: {}". The
// file is not written.
std::shared_ptr<UploadHistoryStore> load_upload_history(const std::filesystem::path& path);

}  // namespace tavik::upload
