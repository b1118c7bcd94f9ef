#pragma once
// One thread serving any number of fixed-rate schedules, so periodic work costs no thread per
// schedule. Each schedule ticks at once when added, then on its grid start + k·period; one that
// falls behind gets its missed ticks back to back, none skipped, the grid unshifted (as Interval).
// Ticks run on the timer's thread one at a time, earliest due first: keep them short.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/runtime/clock.hpp"

namespace tavik::runtime {

class PeriodicTimer {
public:
    // Returns false to end its schedule.
    using Tick = std::move_only_function<bool()>;
    using Id = std::uint64_t;

    // The thread starts with the first schedule.
    explicit PeriodicTimer(std::shared_ptr<MonoClock> clock);
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    // Drops every schedule and joins the thread. Not from within a tick.
    ~PeriodicTimer();

    // A period below one clock tick is taken as one tick.
    Id add(MonoClock::Duration period, Tick tick);
    // Ends the schedule: once this returns its tick is not running and never runs again (a tick
    // already under way is waited for). Not from within a tick of this timer. An ended or
    // unknown id is ignored.
    void cancel(Id id);

    // Schedules that have not ended.
    std::size_t size() const;

private:
    struct Schedule {
        MonoClock::Duration period;
        MonoClock::TimePoint next;
        Tick tick;
    };

    void run();
    void wake_locked();

    std::shared_ptr<MonoClock> clock_;
    mutable std::mutex mu_;
    std::condition_variable cv_;  // the thread waits here for work; cancel() for a tick to end
    std::map<Id, Schedule> schedules_;
    Id next_id_ = 1;
    Id running_ = 0;  // the schedule whose tick is under way
    bool stopping_ = false;
    std::stop_source wake_;  // ends the thread's sleep when the schedules change
    std::thread thread_;
};

}  // namespace tavik::runtime
