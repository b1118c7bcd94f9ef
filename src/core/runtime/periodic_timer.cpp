/*
 * A single worker thread, started by the first add(), picks the earliest-due schedule from the map
 * guarded by mu_, sleeps on the clock until it is due, then runs its tick with the lock released.
 * wake_ is a stop_source whose token cuts that sleep short; wake_locked() triggers it whenever the
 * schedules change or the timer stops. running_ names the schedule whose tick is out, and cancel()
 * waits on cv_ until that tick ends. During a tick its function is moved out of the map, so the
 * worker thread, not cancel(), destroys it.
 */
#include "core/runtime/periodic_timer.hpp"

#include <algorithm>
#include <utility>

namespace tavik::runtime {

PeriodicTimer::PeriodicTimer(std::shared_ptr<MonoClock> clock) : clock_(std::move(clock)) {}

PeriodicTimer::~PeriodicTimer() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        wake_locked();
    }
    if (thread_.joinable()) thread_.join();
    // Ticks are destroyed here, after the thread is gone.
}

PeriodicTimer::Id PeriodicTimer::add(MonoClock::Duration period, Tick tick) {
    std::lock_guard lk(mu_);
    const Id id = next_id_++;
    // next starts at now, so the first tick is due at once.
    schedules_.emplace(id, Schedule{std::max(period, MonoClock::Duration{1}), clock_->now(), std::move(tick)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_locked();
    return id;
}

void PeriodicTimer::cancel(Id id) {
    // While that schedule's tick is running, the moved-out slot makes this an empty function, and
    // the thread destroys the real one.
    Tick dropped;  // destroyed outside the lock
    std::unique_lock lk(mu_);
    if (auto it = schedules_.find(id); it != schedules_.end()) {
        dropped = std::move(it->second.tick);
        schedules_.erase(it);
    }
    // Ids start at 1, so running_ of 0 means no tick is out and the wait ends at once.
    cv_.wait(lk, [&] { return running_ != id; });
}

std::size_t PeriodicTimer::size() const {
    std::lock_guard lk(mu_);
    return schedules_.size();
}

void PeriodicTimer::wake_locked() {
    wake_.request_stop();
    cv_.notify_all();
}

void PeriodicTimer::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (stopping_) return;
        // A fresh source is needed, or every later sleep would end immediately.
        if (wake_.stop_requested()) wake_ = std::stop_source();
        if (schedules_.empty()) {
            cv_.wait(lk, [&] { return stopping_ || !schedules_.empty(); });
            continue;
        }
        // The earliest due; on a tie the one added first.
        auto due = std::ranges::min_element(schedules_, {}, [](const auto& s) { return s.second.next; });
        const Id id = due->first;
        const MonoClock::TimePoint deadline = due->second.next;
        if (clock_->now() < deadline) {
            const std::stop_token woken = wake_.get_token();
            lk.unlock();
            // The result is ignored: a wake, a stop or the deadline all lead back to the top of
            // the loop, which looks again.
            clock_->sleep_until(deadline, woken);
            lk.lock();
            continue;  // the schedules may have changed meanwhile
        }
        Tick tick = std::move(due->second.tick);
        running_ = id;
        lk.unlock();
        bool again = false;
        try {
            again = tick();
        } catch (...) {
        }
        lk.lock();
        auto it = schedules_.find(id);
        if (again && it != schedules_.end()) {
            it->second.tick = std::move(tick);
            // next moves by one period from its old value, not from now: with period 10 and next
            // 0, a tick finishing at 35 leaves 10, 20 and 30 due, which run back to back.
            it->second.next += it->second.period;
        } else {
            // Ended by its tick or cancelled meanwhile: destroyed before cancel() returns, and
            // outside the lock.
            if (it != schedules_.end()) schedules_.erase(it);
            lk.unlock();
            // The tick is destroyed without mu_ held and before running_ is reset, so cancel()
            // returns only after it is gone.
            tick = nullptr;
            lk.lock();
        }
        running_ = 0;
        cv_.notify_all();
    }
}

}  // namespace tavik::runtime
