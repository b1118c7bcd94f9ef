/*
 * Implements upload tasks: their JSON views, the pause and cancel flags, and the snapshots the
 * page polls. Transfers add to the atomic `uploaded_bytes` and record file states through
 * `set_file_status` under the task lock. `snapshot_upload_progress` reads the counter before
 * taking the lock, then re-samples the speed, counts file states and copies the files under it, so
 * its byte total may be slightly older than the file states. `snapshot_upload_task` takes the lock
 * a second time after the progress snapshot, so its own status and the progress status come from
 * two separate lock sections.
 */
#include "upload/tasks.hpp"

#include <algorithm>
#include <limits>

namespace tavik::upload {

namespace {

// Both intervals are 200 ms. The pause loop rechecks the flags this often, and the speed is
// recomputed only once at least this much time has passed since the last sample, so rapid polls
// never divide by a tiny interval.
constexpr auto kPausePoll = std::chrono::milliseconds(200);
constexpr auto kMinSpeedInterval = std::chrono::milliseconds(200);
// The views show at most this many report errors.
constexpr std::size_t kMaxReportErrors = 3;

// Absent text becomes JSON null rather than a missing key, so every file entry always carries an
// "error" field.
nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Size and nanosecond modification time come from the stat; the identity comes from `identity_of`
// on the stat alone.
FileStamp stamp_of(const struct ::stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, identity_of(st)};
}

// Builds the same stamp, then replaces the identity with one computed with the descriptor as well.
FileStamp stamp_of(const struct ::stat& st, int fd) {
    FileStamp stamp = stamp_of(st);
    stamp.identity = identity_of(st, fd);
    return stamp;
}

// Both tables are indexed by the enum's numeric value, so each table's order must follow its
// enum's declaration order.
std::string_view file_status_name(UploadFileStatus s) { return kUploadFileStatusNames[static_cast<int>(s)].name; }
std::string_view task_status_name(UploadTaskStatus s) { return kUploadTaskStatusNames[static_cast<int>(s)].name; }
// Relies on enum order: `Completed` and every enumerator declared after it count as finished.
bool is_finished(UploadTaskStatus s) { return s >= UploadTaskStatus::Completed; }

nlohmann::ordered_json UploadFileProgress::to_json() const {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["key"] = key;
    j["size"] = size;
    j["uploaded"] = uploaded;
    j["status"] = file_status_name(status);
    j["error"] = opt_text(error);
    return j;
}

nlohmann::ordered_json UploadProgress::to_json() const {
    nlohmann::ordered_json j;
    j["taskId"] = task_id;
    j["status"] = task_status_name(status);
    j["totalFiles"] = total_files;
    j["completedFiles"] = completed_files;
    j["failedFiles"] = failed_files;
    j["skippedFiles"] = skipped_files;
    j["totalBytes"] = total_bytes;
    j["uploadedBytes"] = uploaded_bytes;
    j["speed"] = speed;
    j["etaSeconds"] = eta_seconds ? nlohmann::ordered_json(*eta_seconds) : nlohmann::ordered_json(nullptr);
    j["reportFailedSessions"] = report_failed_sessions;
    j["reportErrors"] = report_errors;
    auto list = nlohmann::ordered_json::array();
    for (const auto& f : files) list.push_back(f.to_json());
    j["files"] = std::move(list);
    return j;
}

nlohmann::ordered_json UploadTaskView::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["status"] = task_status_name(status);
    j["bucket"] = bucket;
    j["prefix"] = prefix;
    j["createdAt"] = created_at;
    j["finishedAt"] = finished_at ? nlohmann::ordered_json(*finished_at) : nlohmann::ordered_json(nullptr);
    j["progress"] = progress.to_json();
    return j;
}

UploadTask::UploadTask(Init init, runtime::MonoClock& clock_)
    : id(std::move(init.id)),
      bucket(std::move(init.bucket)),
      source(std::move(init.source)),
      prefix(std::move(init.prefix)),
      source_origin(std::move(init.source_origin)),
      created_at(init.created_at),
      pin(std::move(init.pin)),
      clock(clock_),
      files(std::move(init.files)),
      total_bytes(init.total_bytes) {}

// Clears the pause flag so a paused transfer is not left waiting. `request_stop` wakes any sleep
// holding the cancel token at once, instead of after its poll.
void UploadTask::request_cancel() {
    cancel_requested.store(true);
    pause_requested.store(false);
    cancel_source_.request_stop();
}

void UploadTask::request_pause() { pause_requested.store(true); }
void UploadTask::request_resume() { pause_requested.store(false); }

// Cancel is checked before pause, so a cancel wins even while paused. Each sleep ends after the
// poll interval, or as soon as the token is stopped, and the next turn then returns false.
bool UploadTask::wait_while_paused() {
    const auto stop = cancel_token();
    for (;;) {
        if (cancel_requested.load()) return false;
        if (!pause_requested.load()) return true;
        clock.sleep_until(clock.now() + kPausePoll, stop);
    }
}

// On failure `compare_exchange_weak` reloads `cur`, and the difference is recomputed. `min` floors
// the result at zero: `cur` 100 and `bytes` 150 stores 0.
void UploadTask::subtract_uploaded(std::uint64_t bytes) {
    std::uint64_t cur = uploaded_bytes.load();
    while (!uploaded_bytes.compare_exchange_weak(cur, cur - std::min(cur, bytes))) {
    }
}

UploadProgress snapshot_upload_progress(UploadTask& task) {
    const std::uint64_t u = task.uploaded_bytes.load();
    UploadProgress p;
    std::lock_guard lk(task.mu);
    const auto now = task.clock.now();
    // The first call only records a baseline, so the speed stays 0 until a later call at least 200
    // ms on. A clock reading earlier than the sample changes nothing.
    if (!task.speed_sample) {
        task.speed_sample.emplace(now, u);
    } else if (now >= task.speed_sample->first) {
        const auto elapsed = now - task.speed_sample->first;
        if (elapsed >= kMinSpeedInterval) {
            const double seconds = std::chrono::duration<double>(elapsed).count();
            // The counter can drop between samples (see `subtract_uploaded`); a drop counts as
            // zero bytes moved. For example, 1,000,000 more bytes over 0.5 s gives a speed of
            // 2,000,000.
            const std::uint64_t moved = u > task.speed_sample->second ? u - task.speed_sample->second : 0;
            const double v = static_cast<double>(moved) / seconds;
            // A rate at or past this threshold becomes the largest `uint64` value instead of being
            // converted out of range.
            task.speed = v >= 18446744073709549568.0 ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(v);
            // The sample is reset only when a new speed is computed, so polls under 200 ms apart
            // keep measuring from the older sample.
            task.speed_sample.emplace(now, u);
        }
    }
    p.task_id = task.id;
    p.status = task.status;
    p.total_files = task.files.size();
    for (const auto& f : task.files) {
        if (f.status == UploadFileStatus::Completed) ++p.completed_files;
        else if (f.status == UploadFileStatus::Failed) ++p.failed_files;
        else if (f.status == UploadFileStatus::Skipped) ++p.skipped_files;
    }
    p.total_bytes = task.total_bytes;
    p.uploaded_bytes = u;
    p.speed = task.speed;
    // Integer division rounds down: 5,000,000 bytes left at 2,000,000 per second gives 2. There is
    // no ETA while the speed is 0 or once every byte is counted.
    if (task.speed > 0 && u < task.total_bytes) p.eta_seconds = (task.total_bytes - u) / task.speed;
    p.report_failed_sessions = task.report_failed_sessions;
    // The history save error counts as one more failed session and takes the first of the three
    // error slots.
    if (task.history_error) {
        ++p.report_failed_sessions;
        p.report_errors.push_back(*task.history_error);
    }
    // The cap includes the history error, so at most two task errors follow it.
    for (const auto& e : task.report_errors) {
        if (p.report_errors.size() == kMaxReportErrors) break;
        p.report_errors.push_back(e);
    }
    p.files = task.files;
    // Bytes in flight are folded into `uploaded`, capped at the file size, and `max` keeps a value
    // already above that cap. For example, size 10, uploaded 4 and sending 8 shows 10.
    for (auto& f : p.files) {
        f.uploaded = std::max(f.uploaded, std::min(f.size, f.uploaded + f.sending));
        f.sending = 0;
    }
    return p;
}

UploadTaskView snapshot_upload_task(UploadTask& task) {
    UploadTaskView v;
    v.progress = snapshot_upload_progress(task);
    std::lock_guard lk(task.mu);
    v.id = task.id;
    v.bucket = task.bucket;
    v.prefix = task.prefix;
    v.created_at = task.created_at;
    v.status = task.status;
    v.finished_at = task.finished_at;
    return v;
}

void set_file_status(UploadTask& task, std::size_t index, UploadFileStatus status, std::optional<std::string> error) {
    std::lock_guard lk(task.mu);
    // An out-of-range index is ignored silently.
    if (index >= task.files.size()) return;
    auto& f = task.files[index];
    f.status = status;
    f.error = std::move(error);
    // Only `Completed` forces `uploaded` to the full size; every other status leaves `uploaded` as
    // it was.
    if (status == UploadFileStatus::Completed) f.uploaded = f.size;
}

}  // namespace tavik::upload
