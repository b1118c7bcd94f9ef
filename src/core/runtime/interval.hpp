#pragma once
// Fixed-rate interval: the first tick completes at once, then one tick per period on the grid
// start + k·period. A consumer that falls behind gets every missed tick back to back; none is
// skipped and the grid does not shift.

#include <stop_token>

#include "core/runtime/clock.hpp"

namespace tavik::runtime {

// One consumer at a time; the clock must outlive the interval.
class Interval {
public:
    // A period below one clock tick is taken as one tick.
    Interval(MonoClock& clock, MonoClock::Duration period);

    // Waits for the next tick: true when it comes, false when `stop` is (or becomes) requested
    // first.
    bool tick(std::stop_token stop);

    MonoClock::Duration period() const noexcept { return period_; }

private:
    MonoClock& clock_;
    MonoClock::Duration period_;
    MonoClock::TimePoint next_;
};

}  // namespace tavik::runtime
