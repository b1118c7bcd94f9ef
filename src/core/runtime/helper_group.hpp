#pragma once
// Helpers that share a caller's work: the caller starts helpers on a pool, does the work itself
// alongside them, then join()s. join() waits only for the helpers that have started; the ones
// still queued are withdrawn and, when they get a thread later, do nothing. So a caller never
// waits for a job that has not started, which on a bounded pool could be forever: every thread
// waiting for helpers queued behind it.
//
// The work must be shared through something like a common counter, so that whatever a
// withdrawn helper would have done is done by the caller or by the helpers that started.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tavik::runtime {

class HelperGroup {
public:
    using Spawn = std::function<void(std::function<void()>)>;

    explicit HelperGroup(Spawn spawn);
    HelperGroup(const HelperGroup&) = delete;
    HelperGroup& operator=(const HelperGroup&) = delete;
    // Joins.
    ~HelperGroup();

    // Queues a helper that runs `work` if it gets a thread before join(); an exception escaping
    // `work` is dropped.
    void spawn(std::function<void()> work);

    // Withdraws the helpers that have not started and waits for the ones that have.
    void join();

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t running = 0;
        bool closed = false;
    };
    Spawn spawn_;
    std::shared_ptr<State> state_;
};

}  // namespace tavik::runtime
