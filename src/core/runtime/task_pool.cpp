#include "core/runtime/task_pool.hpp"

#include <algorithm>
#include <system_error>

namespace tavik::runtime {

TaskPool::TaskPool(PoolOptions options)
    : max_threads_(std::max<std::size_t>(options.max_threads, 1)),
      idle_timeout_(options.idle_timeout) {}

TaskPool::~TaskPool() {
    Workers finished;
    {
        std::unique_lock lk(mu_);
        stopping_ = true;
        work_cv_.notify_all();
        drained_cv_.wait(lk, [&] { return workers_.empty(); });
        finished.swap(exited_);
    }
    for (std::thread& t : finished) t.join();
}

void TaskPool::spawn(Job job) {
    Workers finished;
    {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(job));
        if (idle_ > 0) work_cv_.notify_one();
        // Every idle worker will take one queued job; start a new one for the rest.
        if (jobs_.size() > idle_ && workers_.size() < max_threads_) start_worker_locked();
        finished.swap(exited_);
    }
    // Workers that timed out have already left worker_main; joining them is immediate.
    for (std::thread& t : finished) t.join();
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lk(mu_);
    return workers_.size();
}

std::size_t TaskPool::idle_thread_count() const {
    std::lock_guard lk(mu_);
    return idle_;
}

void TaskPool::start_worker_locked() {
    auto it = workers_.emplace(workers_.end());
    try {
        // The worker touches `it` only under mu_, which we hold until it is assigned.
        *it = std::thread([this, it] { worker_main(it); });
    } catch (const std::system_error&) {
        // No thread to be had: the job stays queued for the workers we have (or the next spawn).
        workers_.erase(it);
    }
}

void TaskPool::worker_main(Workers::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            try {
                job();
            } catch (...) {
                // The job's own wrapper reports failures; the pool only has to survive them.
            }
            job = nullptr;  // release what the job captured before going idle
            lk.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woken = work_cv_.wait_for(lk, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
    }
    exited_.splice(exited_.end(), workers_, self);
    if (workers_.empty()) drained_cv_.notify_all();
}

}  // namespace tavik::runtime
