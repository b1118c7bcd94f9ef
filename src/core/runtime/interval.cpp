#include "core/runtime/interval.hpp"

#include <algorithm>

namespace tavik::runtime {

Interval::Interval(MonoClock& clock, MonoClock::Duration period)
    : clock_(clock), period_(std::max(period, MonoClock::Duration{1})), next_(clock.now()) {}

bool Interval::tick(std::stop_token stop) {
    // Cancellation wins even over a tick that is already due.
    if (stop.stop_requested()) return false;
    if (!clock_.sleep_until(next_, stop)) return false;
    next_ += period_;
    return true;
}

}  // namespace tavik::runtime
