#pragma once
// Monotonic clock that timers wait on, injectable so timer behaviour is tested without sleeping,
// and sleeps that end early on cancellation.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace tavik::runtime {

class MonoClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~MonoClock() = default;
    virtual TimePoint now() const = 0;
    // Waits until now() >= deadline: true once it is reached, false when `stop` ends the wait
    // first.
    virtual bool sleep_until(TimePoint deadline, std::stop_token stop) = 0;
};

// std::chrono::steady_clock.
class SteadyMonoClock final : public MonoClock {
public:
    TimePoint now() const override;
    bool sleep_until(TimePoint deadline, std::stop_token stop) override;
};

// Time stands still until advance(). Sleepers return once the time reaches their deadline, or on
// stop.
class ManualMonoClock final : public MonoClock {
public:
    explicit ManualMonoClock(TimePoint start = TimePoint{});

    TimePoint now() const override;
    bool sleep_until(TimePoint deadline, std::stop_token stop) override;

    void advance(Duration by);
    // Threads currently blocked in sleep_until: lets a test wait until its subject is idle.
    std::size_t sleeper_count() const;

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    TimePoint now_;
    std::size_t sleepers_ = 0;
};

// Real-time sleeps. True when the time has passed, false when `stop` ended the wait first.
bool sleep_for(MonoClock::Duration duration, std::stop_token stop);
bool sleep_until(MonoClock::TimePoint deadline, std::stop_token stop);

}  // namespace tavik::runtime
