#pragma once
// The one long-lived object of the upload side (state `manager`, also `uploadManager`): the
// services upload tasks report through, the stores they write, the settings, the task slots and
// the live tasks.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/http_client.hpp"
#include "auth/store.hpp"
#include "core/event_sink.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/periodic_timer.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/workers.hpp"
#include "core/time.hpp"
#include "upload/config.hpp"
#include "upload/history.hpp"
#include "upload/history_retry.hpp"
#include "upload/tasks.hpp"
#include "upload/tos_client.hpp"

namespace tavik::qc {
class QcHistoryStore;
}

namespace tavik::upload {

class UploadManager final : public auth::SessionBound {
public:
    // `events` takes the tasks' events and outlives the manager; `workers` start the runners and
    // the blocking work. Settings start at the defaults, the task slots at their
    // max_concurrent_tasks, the task map empty. `mono` times the transfers' waits and the speed;
    // `wall` stamps the tasks.
    UploadManager(EventSink& events, runtime::Workers workers, std::string base_url,
                  std::shared_ptr<TosClient> tos_client, api::HttpClient backend_client,
                  std::shared_ptr<auth::AuthStore> auth,
                  std::shared_ptr<UploadHistoryStore> history_store, std::shared_ptr<qc::QcHistoryStore> qc_history,
                  std::shared_ptr<runtime::MonoClock> mono = std::make_shared<runtime::SteadyMonoClock>(),
                  const Clock& wall = real_clock());
    UploadManager(const UploadManager&) = delete;
    UploadManager& operator=(const UploadManager&) = delete;

    // The upload side forgets its selected storage configuration and its cached temporary
    // credentials (after sign-in, session restore and every organisation change). Cannot fail.
    void reset_upload_credentials() override;

    // A copy of the current settings.
    UploadConfig read_upload_config() const;
    // Replaces all six settings at once and resizes the task slots: a raise frees waiting tasks at
    // once, a cut is absorbed in the background as running tasks finish. Values out of bounds are
    // refused with `Config` and change nothing.
    Status set_upload_config(const UploadConfig& config);

    // ---- the task map ----
    // Inserts (replacing a task with the same id).
    void register_task(std::shared_ptr<UploadTask> task);
    // `TaskNotFound` carrying `id`.
    Result<std::shared_ptr<UploadTask>> find_upload_task(std::string_view id) const;
    // Newest createdAt first (stable).
    std::vector<UploadTaskView> list_upload_tasks() const;
    // Removes every finished task; the number removed.
    std::size_t clear_finished_tasks();
    // True when a task with this id is in the map.
    bool has_task(std::string_view id) const;
    // True when a task with this id is in the map and not finished.
    bool has_live_task(std::string_view id) const;
    // Runs `fn` under the task map's read lock, with a lookup of the ids in the map: no task is
    // added or removed meanwhile. `fn` may take locks that come after the task map (the ledger).
    void with_task_map(const std::function<void(const std::function<bool(std::string_view)>& has)>& fn) const;

    Status pause_upload(std::string_view id);
    Status resume_upload(std::string_view id);
    Status cancel_upload(std::string_view id);

    EventSink& events() const { return events_; }
    const runtime::Workers& workers() const { return workers_; }
    const std::string& base_url() const { return base_url_; }
    const std::shared_ptr<TosClient>& tos_client() const { return tos_client_; }
    const api::HttpClient& backend_client() const { return backend_client_; }
    const std::shared_ptr<auth::AuthStore>& auth() const { return auth_; }
    const std::shared_ptr<UploadHistoryStore>& history_store() const { return history_store_; }
    const std::shared_ptr<qc::QcHistoryStore>& qc_history() const { return qc_history_; }
    const std::shared_ptr<runtime::Semaphore>& task_slots() const { return task_slots_; }
    const std::shared_ptr<runtime::MonoClock>& mono_clock() const { return mono_; }
    // The one timer every task's progress ticks come from (on the mono clock).
    const std::shared_ptr<runtime::PeriodicTimer>& progress_timer() const { return progress_timer_; }
    // Saves the history again for the tasks whose record could not be saved (on the timer above).
    const std::shared_ptr<HistorySaveRetry>& history_save_retry() const { return history_retry_; }
    const Clock& wall_clock() const { return wall_; }

private:
    EventSink& events_;
    runtime::Workers workers_;
    std::string base_url_;
    std::shared_ptr<TosClient> tos_client_;
    api::HttpClient backend_client_;
    std::shared_ptr<auth::AuthStore> auth_;
    std::shared_ptr<UploadHistoryStore> history_store_;
    std::shared_ptr<qc::QcHistoryStore> qc_history_;
    std::shared_ptr<runtime::Semaphore> task_slots_;
    std::shared_ptr<runtime::MonoClock> mono_;
    std::shared_ptr<runtime::PeriodicTimer> progress_timer_;
    std::shared_ptr<HistorySaveRetry> history_retry_;
    const Clock& wall_;

    mutable runtime::RwLock config_lock_;  // the settings lock
    UploadConfig upload_config_;

    mutable runtime::RwLock tasks_lock_;  // the task-map lock
    std::unordered_map<std::string, std::shared_ptr<UploadTask>> tasks_;
};

// Resizes a slot semaphore from `old_count` to `new_count` permits: a raise at once, a cut by a
// request for the difference queued behind every earlier request, whose permits are dropped when
// granted. Holds no thread while it waits.
void resize_task_slots(const std::shared_ptr<runtime::Semaphore>& slots, std::uint64_t old_count,
                       std::uint64_t new_count);

}  // namespace tavik::upload
