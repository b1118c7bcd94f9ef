/*
 * Runs one upload task from the grant of a task slot to its history record. start_upload_runner
 * copies the manager's services into a shared Runner and requests one slot permit. When the permit
 * is granted, Runner::run is spawned on the transfer lane, holding the permit until it returns.
 * run marks the task running or paused, drives a ProgressTicker on the shared timer, transfers the
 * files and sets the final status. It stops the ticker before the last progress emission, then
 * reports session results and quality verdicts and saves the history record, handing a failed save
 * and any deferred clean-up to HistorySaveRetry. The task mutex guards status, files and report
 * fields; pause, cancel and uploaded bytes are atomics.
 */
#include "upload/runner.hpp"

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime/periodic_timer.hpp"
#include "core/time.hpp"
#include "upload/after_transfer.hpp"
#include "upload/manager.hpp"
#include "upload/transfer.hpp"

namespace tavik::upload {

namespace {

const std::string kLogTarget = log::target("upload::manager");
constexpr auto kTickPeriod = std::chrono::milliseconds(250);
// A file_concurrency of 0 maps to the shared maximum, not to a truly unbounded count.
constexpr std::size_t kUnlimitedFileConcurrency = kMaxFileConcurrency;

// Everything the runner owns from queuing to its end.
struct Runner {
    // A reference, so the sink must outlive the runner, as must the wall clock below.
    EventSink& events;
    runtime::Workers workers;
    std::string base_url;
    api::HttpClient backend;
    std::shared_ptr<auth::AuthStore> auth;
    std::shared_ptr<qc::QcHistoryStore> qc_history;
    std::shared_ptr<TosClient> tos;
    std::shared_ptr<UploadHistoryStore> history;
    std::shared_ptr<HistorySaveRetry> history_retry;
    std::shared_ptr<runtime::MonoClock> mono;
    std::shared_ptr<runtime::PeriodicTimer> timer;
    const Clock& wall;
    // Shared with the manager, which reads the same task for progress and commands.
    std::shared_ptr<UploadTask> task;
    UploadConfig config;
    bool skip_existing = false;
    bool delete_after_upload = false;

    void run(std::optional<runtime::Permit> slot);
};

void emit_upload_progress(EventSink& events, UploadTask& task) {
    // A failed progress emission is dropped without a word.
    (void)events.emit("upload://progress", snapshot_upload_progress(task).to_json());
}

// Emits every 250 ms while the task is running or paused, from the manager's one timer, until
// stopped; stop() waits for a tick under way, so nothing it emits can follow the runner's final
// emission.
class ProgressTicker {
public:
    // The status is copied under the task mutex and released before emitting, so the emission does
    // not run while mu is held.
    ProgressTicker(runtime::PeriodicTimer& timer, EventSink& events, std::shared_ptr<UploadTask> task)
        : timer_(timer), id_(timer.add(kTickPeriod, [&events, task = std::move(task)] {
              UploadTaskStatus status;
              {
                  std::lock_guard lk(task->mu);
                  status = task->status;
              }
              if (status != UploadTaskStatus::Running && status != UploadTaskStatus::Paused) return false;
              emit_upload_progress(events, *task);
              return true;
          })) {}
    // Copying is disabled because a copy would be a second owner cancelling the same timer id.
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;
    // The destructor also cancels, so the ticker stops on any early exit from run.
    ~ProgressTicker() { stop(); }

    void stop() { timer_.cancel(id_); }

private:
    runtime::PeriodicTimer& timer_;
    runtime::PeriodicTimer::Id id_;
};

// Transfer jobs go to the runtime's transfer lane, which commands do not share.
std::function<void(std::function<void()>)> transfer_spawner(const runtime::Workers& workers) {
    // Without a transfer lane, transfers fall back to the general spawner.
    return workers.spawn_transfer ? workers.spawn_transfer : workers.spawn;
}

// ---- after the transfer --------------------------------------------------------------------

ReportServices report_services(const Runner& r) {
    // Built on each call; it refers to the runner's backend client and TOS client, so it must not
    // outlive the runner.
    return ReportServices{.backend = r.backend, .base_url = r.base_url, .auth = r.auth, .tos = *r.tos};
}

// --------------------------------------------------------------------------------------------

void Runner::run(std::optional<runtime::Permit> slot) {
    (void)slot;  // held to the very end of this function
    UploadTask& t = *task;

    // 2-3. Start; a task paused while it waited starts paused.
    const UtcTime started = utc_now(wall);
    const auto mono_start = mono->now();
    {
        std::lock_guard lk(t.mu);
        // A pause requested while waiting for a slot takes effect here.
        t.status = t.pause_requested.load() ? UploadTaskStatus::Paused : UploadTaskStatus::Running;
    }
    emit_upload_progress(events, t);
    ProgressTicker ticker(*timer, events, task);

    // 6-7. The transfers. Their body buffers go with the context before the final emission: a
    // task started on that event would otherwise map its own while these are still held.
    {
        const TransferContext ctx{.tos = *tos,
                                  .config = config,
                                  .skip_existing = skip_existing,
                                  .spawn = transfer_spawner(workers)};
        // Example: file_concurrency 4 gives 4 files at a time; 0 gives kMaxFileConcurrency.
        const std::size_t limit = config.file_concurrency == 0 ? kUnlimitedFileConcurrency
                                                               : static_cast<std::size_t>(config.file_concurrency);
        transfer_files(t, ctx, limit);
    }

    // 8-9. The final status; the ticker is stopped and gone before the final emission.
    {
        std::lock_guard lk(t.mu);
        // A cancel request overrides the file outcomes.
        t.status = final_status(t.files, t.cancel_requested.load());
        t.finished_at = unix_seconds_now(wall);
        // The final snapshot shows a speed of 0.
        t.speed = 0;
    }
    ticker.stop();
    emit_upload_progress(events, t);

    // 10.
    {
        // Counted under the mutex so the log line matches one consistent view of the files.
        std::size_t completed = 0, skipped = 0, failed = 0;
        std::uint64_t total = 0;
        {
            std::lock_guard lk(t.mu);
            for (const auto& f : t.files) {
                completed += f.status == UploadFileStatus::Completed;
                skipped += f.status == UploadFileStatus::Skipped;
                failed += f.status == UploadFileStatus::Failed;
            }
            total = t.total_bytes;
        }
        // Elapsed time is clamped to 0 in the log.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mono->now() - mono_start);
        log::info(kLogTarget,
                  "upload transfer completed: task_id={}, completed={}, skipped={}, failed={}, uploaded_bytes={}, "
                  "total_bytes={}, elapsed_ms={}",
                  t.id, completed, skipped, failed, t.uploaded_bytes.load(), total,
                  std::max<std::int64_t>(0, elapsed.count()));
    }

    // 11-13. Result reports per session.
    std::vector<SessionRecord> sessions = report_session_results(report_services(*this), t, started, wall);
    std::uint64_t failed_reports = 0;
    {
        std::lock_guard lk(t.mu);
        // Emptied first so the list holds only this reporting pass.
        t.report_errors.clear();
        for (const auto& s : sessions) {
            if (s.reported) continue;
            // Only the first three messages are kept. Example: 5 failed sessions give 3 messages
            // and report_failed_sessions = 5.
            if (++failed_reports <= 3)
                t.report_errors.push_back(
                    fmt::format("{}: {}", s.session_path, s.report_error.value_or("unknown report error")));
        }
        t.report_failed_sessions = failed_reports;
    }
    if (failed_reports > 0)
        log::error(kLogTarget, "upload transfer succeeded but platform reporting failed: task_id={}, failed_sessions={}",
                   t.id, failed_reports);
    // A further emission after the final one, so the page also sees the report errors.
    emit_upload_progress(events, t);

    // 14-15. Quality verdicts.
    if (qc_history)
        report_session_verdicts(report_services(*this), *qc_history, t,
                                t.pin.fetched_for_tenant ? t.pin.fetched_for_tenant
                                                         : (auth ? auth->active_tenant_id() : std::nullopt));

    // 16. The history record, under the storage configuration the task was pinned to.
    const std::int64_t started_at = started.seconds;
    // The change value returned here lets HistorySaveRetry save this same record again later.
    const std::uint64_t change = history->add_upload_record(build_upload_record(t, started_at, std::move(sessions)));
    auto saved = history->save_upload_history();

    // 17. Clean-up when asked, only once the record is on disk: a record that exists only in
    // memory is shown on the task and saved again until it is, and the clean-up waits for that.
    if (saved) {
        // Clean-up runs only after the record is on disk.
        if (delete_after_upload) cleanup_after_upload(events, *history, t.id);
    } else {
        log::warn(kLogTarget, "failed to write upload history: {}", saved.error().display());
        std::function<void()> cleanup;
        if (delete_after_upload) {
            log::warn(kLogTarget, "cleanup for {} waits until the upload history is saved", t.id);
            // Captures its own copy of the history pointer and task id; events is captured by
            // reference.
            cleanup = [&events = events, history = history, id = t.id] { cleanup_after_upload(events, *history, id); };
        }
        // cleanup stays empty when no deletion was asked for.
        history_retry->retry(task, change, saved.error(), std::move(cleanup));
    }
    // 18. The slot is released as `slot` goes.
}

}  // namespace

UploadTaskStatus final_status(const std::vector<UploadFileProgress>& files, bool cancel_requested) {
    if (cancel_requested) return UploadTaskStatus::Cancelled;
    std::size_t failed = 0, succeeded = 0;
    for (const auto& f : files) {
        failed += f.status == UploadFileStatus::Failed;
        succeeded += f.status == UploadFileStatus::Completed || f.status == UploadFileStatus::Skipped;
    }
    if (failed == 0) return UploadTaskStatus::Completed;
    // With no failures the task is completed even if files are still pending. Example: 1 failed
    // and 1 completed give PartiallyFailed.
    if (succeeded == 0) return UploadTaskStatus::Failed;
    return UploadTaskStatus::PartiallyFailed;
}

UploadRecord build_upload_record(const UploadTask& t, std::int64_t started_at, std::vector<SessionRecord> sessions) {
    // The mutex is held for the whole copy, so counts, file statuses and totals come from one
    // moment.
    std::lock_guard lk(t.mu);
    UploadRecord r;
    r.id = t.id;
    r.source = t.source;
    r.bucket = t.bucket;
    r.prefix = t.prefix;
    r.status = t.status;
    r.total_files = t.files.size();
    for (const auto& f : t.files) {
        r.completed_files += f.status == UploadFileStatus::Completed;
        r.failed_files += f.status == UploadFileStatus::Failed;
        r.skipped_files += f.status == UploadFileStatus::Skipped;
        // The record's error is the first file error in list order.
        if (!r.error && f.error) r.error = f.error;
        // Any status other than completed, skipped or failed, such as pending or uploading, is
        // stored as "cancelled".
        std::string status = "cancelled";
        if (f.status == UploadFileStatus::Completed) status = "completed";
        else if (f.status == UploadFileStatus::Skipped) status = "skipped";
        else if (f.status == UploadFileStatus::Failed) status = "failed";
        std::optional<FileOrigin> origin;
        // The origin is kept only for a queued file with a known real path; its identity fields
        // come from the queue entry.
        if (f.queued && !f.real_path.empty())
            origin = FileOrigin{f.real_path, f.queued->identity.device, f.queued->identity.inode,
                                f.queued->identity.ctime_sec, f.queued->identity.ctime_nsec};
        r.files.push_back(FileRecord{
            .path = f.path, .key = f.key, .size = f.size, .status = std::move(status), .error = f.error, .origin = std::move(origin)});
    }
    r.total_bytes = t.total_bytes;
    r.uploaded_bytes = t.uploaded_bytes.load();
    r.started_at = started_at;
    // A task without finished_at takes the current time here.
    r.finished_at = t.finished_at.value_or(unix_seconds_now());
    r.sessions = std::move(sessions);
    r.source_origin = t.source_origin;
    r.tenant_id = t.pin.tenant_id;
    r.config_name = t.pin.config_name;
    // The span is at least 1 second, so 0 or negative durations divide by 1.
    const std::int64_t span = std::max<std::int64_t>(1, r.finished_at - r.started_at);
    // Whole bytes per second, truncated. Example: 10 000 bytes over 3 s give 3333.
    r.average_speed = r.uploaded_bytes / static_cast<std::uint64_t>(span);
    return r;
}

void start_upload_runner(UploadManager& manager, std::shared_ptr<UploadTask> task, UploadConfig config,
                         bool skip_existing, bool delete_after_upload) {
    auto runner = std::make_shared<Runner>(Runner{.events = manager.events(),
                                                  .workers = manager.workers(),
                                                  .base_url = manager.base_url(),
                                                  .backend = manager.backend_client(),
                                                  .auth = manager.auth(),
                                                  .qc_history = manager.qc_history(),
                                                  .tos = manager.tos_client(),
                                                  .history = manager.history_store(),
                                                  .history_retry = manager.history_save_retry(),
                                                  .mono = manager.mono_clock(),
                                                  .timer = manager.progress_timer(),
                                                  .wall = manager.wall_clock(),
                                                  .task = std::move(task),
                                                  .config = config,
                                                  .skip_existing = skip_existing,
                                                  .delete_after_upload = delete_after_upload});
    // The wait for a slot holds no thread: the grant starts the runner on the runtime.
    auto slots = manager.task_slots();
    // The callback runs when the slot is granted; no thread waits for it.
    slots->acquire_async(1, [runner](std::optional<runtime::Permit> permit) {
        // std::function needs a copyable callable, and the shared pointer lets the closure carry
        // the permit whatever the permit's copy rules are.
        auto held = std::make_shared<std::optional<runtime::Permit>>(std::move(permit));
        // The closure shares ownership of the runner, so Runner lives until run returns.
        transfer_spawner(runner->workers)([runner, held] { runner->run(std::move(*held)); });
    });
}

}  // namespace tavik::upload
