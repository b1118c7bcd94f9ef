/*
 * Implements sleeps that a stop_token can cut short, along with two clocks: a steady one that
 * forwards to them and a manual one. The manual clock keeps its time under a mutex and wakes
 * sleepers only when advance() moves that time. It also counts its sleepers, so a test can tell
 * when a thread is parked.
 */
#include "core/runtime/clock.hpp"

namespace tavik::runtime {

bool sleep_until(MonoClock::TimePoint deadline, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    // A deadline already passed counts as reached, even if a stop was requested.
    if (Clock::now() >= deadline) return true;
    if (stop.stop_requested()) return false;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Only a stop request or the deadline ends this wait; the predicate absorbs spurious wakes.
    cv.wait_until(lk, stop, deadline, [] { return false; });
    // Reaching the deadline wins over a stop that arrived at the same time.
    return Clock::now() >= deadline || !stop.stop_requested();
}

bool sleep_for(MonoClock::Duration duration, std::stop_token stop) {
    return sleep_until(std::chrono::steady_clock::now() + duration, std::move(stop));
}

MonoClock::TimePoint SteadyMonoClock::now() const { return std::chrono::steady_clock::now(); }

bool SteadyMonoClock::sleep_until(TimePoint deadline, std::stop_token stop) {
    return runtime::sleep_until(deadline, std::move(stop));
}

ManualMonoClock::ManualMonoClock(TimePoint start) : now_(start) {}

MonoClock::TimePoint ManualMonoClock::now() const {
    std::lock_guard lk(mu_);
    return now_;
}

bool ManualMonoClock::sleep_until(TimePoint deadline, std::stop_token stop) {
    std::unique_lock lk(mu_);
    if (now_ >= deadline) return true;
    if (stop.stop_requested()) return false;
    ++sleepers_;
    // The wait returns false only when stop is requested before advance() has brought the time to
    // the deadline.
    const bool reached = cv_.wait(lk, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    return reached;
}

void ManualMonoClock::advance(Duration by) {
    {
        std::lock_guard lk(mu_);
        now_ += by;
    }
    // Every sleeper rechecks its own deadline, so all of them are woken.
    cv_.notify_all();
}

std::size_t ManualMonoClock::sleeper_count() const {
    std::lock_guard lk(mu_);
    return sleepers_;
}

}  // namespace tavik::runtime
