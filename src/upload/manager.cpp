/*
 * UploadManager keeps the live upload tasks in a map under tasks_lock_, the upload config under
 * config_lock_, and a semaphore of task slots sized to the config's max_concurrent_tasks. Pause,
 * resume and cancel only signal a task found by id and, for pause and resume, flip its status. The
 * task's runner does the rest. Where both locks are needed, tasks_lock_ is taken before a task's
 * own mu.
 */
#include "upload/manager.hpp"

#include <algorithm>

namespace tavik::upload {

// The slot semaphore starts from the default config's task count. Later changes shift it by the
// difference between the old and new counts. The history retry shares the progress timer, the
// monotonic clock and the workers' spawn.
UploadManager::UploadManager(EventSink& events, runtime::Workers workers, std::string base_url,
                             std::shared_ptr<TosClient> tos_client, api::HttpClient backend_client, std::shared_ptr<auth::AuthStore> auth,
                             std::shared_ptr<UploadHistoryStore> history_store,
                             std::shared_ptr<qc::QcHistoryStore> qc_history, std::shared_ptr<runtime::MonoClock> mono,
                             const Clock& wall)
    : events_(events),
      workers_(std::move(workers)),
      base_url_(std::move(base_url)),
      tos_client_(std::move(tos_client)),
      backend_client_(std::move(backend_client)),
      auth_(std::move(auth)),
      history_store_(std::move(history_store)),
      qc_history_(std::move(qc_history)),
      task_slots_(std::make_shared<runtime::Semaphore>(UploadConfig{}.max_concurrent_tasks)),
      mono_(std::move(mono)),
      progress_timer_(std::make_shared<runtime::PeriodicTimer>(mono_)),
      history_retry_(std::make_shared<HistorySaveRetry>(events_, history_store_, progress_timer_, mono_, workers_.spawn)),
      wall_(wall) {}

void UploadManager::reset_upload_credentials() { tos_client_->reset_upload_credentials(); }

UploadConfig UploadManager::read_upload_config() const {
    auto guard = config_lock_.read();
    return upload_config_;
}

Status UploadManager::set_upload_config(const UploadConfig& config) {
    // Validation runs before the lock, so a rejected config changes nothing.
    if (auto st = check_upload_config(config); !st) return st;
    std::uint64_t old_count = 0;
    {
        auto guard = config_lock_.write();
        // The old count is read under the same write lock as the swap, so two overlapping changes
        // each resize by the difference to the value they replaced.
        old_count = upload_config_.max_concurrent_tasks;
        upload_config_ = config;
    }
    resize_task_slots(task_slots_, old_count, config.max_concurrent_tasks);
    return {};
}

// Example: 4 to 6 adds two permits at once. 6 to 4 asks for two permits and forgets them when
// granted, so running tasks keep their slots and the capacity shrinks as they free them.
void resize_task_slots(const std::shared_ptr<runtime::Semaphore>& slots, std::uint64_t old_count,
                       std::uint64_t new_count) {
    if (new_count > old_count) {
        slots->add_permits(static_cast<std::size_t>(new_count - old_count));
    } else if (new_count < old_count) {
        // The permits vanish when granted; a closed semaphore grants nothing and nothing happens.
        slots->acquire_async(static_cast<std::size_t>(old_count - new_count), [](std::optional<runtime::Permit> p) {
            if (p) p->forget();
        });
    }
}

void UploadManager::register_task(std::shared_ptr<UploadTask> task) {
    auto guard = tasks_lock_.write();
    // A task with an id already in the map replaces the earlier one.
    tasks_[task->id] = std::move(task);
}

Result<std::shared_ptr<UploadTask>> UploadManager::find_upload_task(std::string_view id) const {
    auto guard = tasks_lock_.read();
    auto it = tasks_.find(std::string(id));
    if (it == tasks_.end()) return fail(AppError::task_not_found(std::string(id)));
    return it->second;
}

bool UploadManager::has_task(std::string_view id) const {
    auto guard = tasks_lock_.read();
    return tasks_.contains(std::string(id));
}

bool UploadManager::has_live_task(std::string_view id) const {
    auto guard = tasks_lock_.read();
    auto it = tasks_.find(std::string(id));
    if (it == tasks_.end()) return false;
    // The task's mu is taken inside the map's read lock, so the task cannot leave the map during
    // the check.
    std::lock_guard lk(it->second->mu);
    return !is_finished(it->second->status);
}

void UploadManager::with_task_map(
    const std::function<void(const std::function<bool(std::string_view)>& has)>& fn) const {
    auto guard = tasks_lock_.read();
    // Both fn and the `has` it receives run under the map's read lock, so `has` must not be kept
    // past fn.
    fn([this](std::string_view id) { return tasks_.contains(std::string(id)); });
}

std::vector<UploadTaskView> UploadManager::list_upload_tasks() const {
    auto guard = tasks_lock_.read();
    std::vector<UploadTaskView> views;
    views.reserve(tasks_.size());
    for (const auto& [id, task] : tasks_) views.push_back(snapshot_upload_task(*task));
    // Newest created_at first. The stable sort keeps map order for equal times.
    std::ranges::stable_sort(views, [](const UploadTaskView& a, const UploadTaskView& b) {
        return a.created_at > b.created_at;
    });
    return views;
}

std::size_t UploadManager::clear_finished_tasks() {
    auto guard = tasks_lock_.write();
    // The map is rebuilt from the old one, keeping only unfinished tasks. Each status is read
    // under the task's own lock.
    auto old = std::exchange(tasks_, {});
    std::size_t removed = 0;
    for (auto& [id, task] : old) {
        UploadTaskStatus status;
        {
            std::lock_guard lk(task->mu);
            status = task->status;
        }
        if (is_finished(status)) ++removed;
        else tasks_.emplace(id, std::move(task));
    }
    return removed;
}

Status UploadManager::pause_upload(std::string_view id) {
    auto task = find_upload_task(id);
    if (!task) return fail(std::move(task.error()));
    (*task)->request_pause();
    std::lock_guard lk((*task)->mu);
    // Only a Running task shows Paused at once. Pending or already paused tasks keep their status,
    // yet the pause request is still made and the call succeeds.
    if ((*task)->status == UploadTaskStatus::Running) (*task)->status = UploadTaskStatus::Paused;
    return {};
}

Status UploadManager::resume_upload(std::string_view id) {
    auto task = find_upload_task(id);
    if (!task) return fail(std::move(task.error()));
    (*task)->request_resume();
    std::lock_guard lk((*task)->mu);
    // Only a Paused task shows Running here. Any other status stays as it is.
    if ((*task)->status == UploadTaskStatus::Paused) (*task)->status = UploadTaskStatus::Running;
    return {};
}

Status UploadManager::cancel_upload(std::string_view id) {
    auto task = find_upload_task(id);
    if (!task) return fail(std::move(task.error()));
    // The runner ends the task as cancelled; the status is left alone here.
    (*task)->request_cancel();
    return {};
}

}  // namespace tavik::upload
