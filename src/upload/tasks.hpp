#pragma once
// Upload tasks: one accepted upload request with its files and the live state of their transfer,
// shared by the task map, the runner, the transfers and the page's commands, and the two views the
// page reads (`UploadTaskView`, `UploadProgress`).
//
// Locking: `mu` guards the fields marked below and is held only for short in-memory steps;
// `uploaded_bytes` and the two flags are atomics used without it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime/clock.hpp"
#include "upload/history.hpp"
#include "upload/tos_client.hpp"

namespace tavik::upload {

enum class UploadFileStatus : std::uint8_t { Pending, Uploading, Completed, Skipped, Failed };

inline constexpr json::VariantName<UploadFileStatus> kUploadFileStatusNames[] = {
    {"pending", UploadFileStatus::Pending},     {"uploading", UploadFileStatus::Uploading},
    {"completed", UploadFileStatus::Completed}, {"skipped", UploadFileStatus::Skipped},
    {"failed", UploadFileStatus::Failed},
};
std::string_view file_status_name(UploadFileStatus s);
std::string_view task_status_name(UploadTaskStatus s);
// From "completed" on.
bool is_finished(UploadTaskStatus s);

// What a local file looked like when it was queued, and which file it was; the transfer insists
// it is still so.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    FileIdentity identity{};
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct ::stat& st);
// Of a file on the file system that holds `fd` (see identity_of).
FileStamp stamp_of(const struct ::stat& st, int fd);

struct UploadFileProgress {
    std::string path{};
    std::string key{};
    std::uint64_t size = 0;  // measured when queued
    std::uint64_t uploaded = 0;
    UploadFileStatus status = UploadFileStatus::Pending;
    std::optional<std::string> error{};
    // Not shown: the file as queued (none when it could not be read then), and where it really
    // was, the links above the task's source resolved (empty likewise). The transfer opens that
    // path and nothing else.
    std::optional<FileStamp> queued{};
    std::string real_path{};
    // Acknowledged bytes of requests under way (or done and not yet counted in `uploaded`);
    // snapshots show them as part of `uploaded`.
    std::uint64_t sending = 0;

    // The path the transfer reads: the real one when known.
    const std::string& source_path() const { return real_path.empty() ? path : real_path; }

    // {path, key, size, uploaded, status, error} in this order.
    nlohmann::ordered_json to_json() const;
};

struct UploadProgress {
    std::string task_id;
    UploadTaskStatus status = UploadTaskStatus::Pending;
    std::uint64_t total_files = 0, completed_files = 0, failed_files = 0, skipped_files = 0;
    std::uint64_t total_bytes = 0, uploaded_bytes = 0, speed = 0;
    std::optional<std::uint64_t> eta_seconds{};
    std::uint64_t report_failed_sessions = 0;
    std::vector<std::string> report_errors{};
    std::vector<UploadFileProgress> files{};

    nlohmann::ordered_json to_json() const;
};

struct UploadTaskView {
    std::string id;
    UploadTaskStatus status = UploadTaskStatus::Pending;
    std::string bucket, prefix;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> finished_at{};
    UploadProgress progress{};

    nlohmann::ordered_json to_json() const;
};

class UploadTask {
public:
    struct Init {
        std::string id{}, bucket{}, source{}, prefix{};
        std::int64_t created_at = 0;
        std::vector<UploadFileProgress> files{};
        std::uint64_t total_bytes = 0;
        StoragePin pin{};
        std::optional<SourceOrigin> source_origin{};
    };
    // `clock` measures the speed and the waits of the transfer; it must outlive the task.
    UploadTask(Init init, runtime::MonoClock& clock);
    UploadTask(const UploadTask&) = delete;
    UploadTask& operator=(const UploadTask&) = delete;

    const std::string id, bucket, source, prefix;
    // Where `source` really was when queued (none when it could not be resolved).
    const std::optional<SourceOrigin> source_origin;
    const std::int64_t created_at;
    // The storage configuration every request of this task must go to.
    const StoragePin pin;
    runtime::MonoClock& clock;

    std::atomic<std::uint64_t> uploaded_bytes{0};
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> pause_requested{false};

    // Set by cancel_upload with the flag: wakes every wait of the transfer (pause polls, retry
    // waits) at once.
    std::stop_token cancel_token() const { return cancel_source_.get_token(); }
    void request_cancel();
    void request_pause();
    void request_resume();
    // Waits while paused, looking every 200 ms; false (the caller ends with `Cancelled`) once a
    // cancel was requested.
    bool wait_while_paused();
    // Subtracts without going below zero.
    void subtract_uploaded(std::uint64_t bytes);

    mutable std::mutex mu;  // the task lock, over the fields below
    std::optional<std::int64_t> finished_at{};
    std::vector<UploadFileProgress> files;
    std::vector<std::string> report_errors{};
    std::optional<std::pair<runtime::MonoClock::TimePoint, std::uint64_t>> speed_sample{};
    std::uint64_t total_bytes = 0;
    std::uint64_t speed = 0;
    std::uint64_t report_failed_sessions = 0;
    UploadTaskStatus status = UploadTaskStatus::Pending;
    // While the task's history record is only in memory: why its save failed. The views count it
    // as one more failed report and show it first among the report errors.
    std::optional<std::string> history_error{};

private:
    std::stop_source cancel_source_;
};

// The live figures; re-samples the speed (at most every 0.2 s, shared by every caller).
UploadProgress snapshot_upload_progress(UploadTask& task);
UploadTaskView snapshot_upload_task(UploadTask& task);

// Under the task lock: status, error and, for completed, uploaded = size. Out of range: nothing.
void set_file_status(UploadTask& task, std::size_t index, UploadFileStatus status, std::optional<std::string> error);

}  // namespace tavik::upload
