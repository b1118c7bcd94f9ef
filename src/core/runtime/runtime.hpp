#pragma once
// The process's runtime: created once by the app's set-up and handed to whoever spawns work.
//
// Two lanes. Command bodies and other short background jobs run on `pool()`. Transfers (task
// runners, file and part workers), which hold a thread for as long as the network takes, run on
// `transfers()`, whose threads are capped by a budget: jobs beyond it queue without a thread.
// However many transfers there are, they cannot take the threads commands need.

#include <cstddef>
#include <utility>

#include "core/runtime/task_pool.hpp"

namespace tavik::runtime {

// Threads transfers may hold at once.
inline constexpr std::size_t kTransferThreads = 256;

inline PoolOptions transfer_lane_options() {
    PoolOptions o;
    o.max_threads = kTransferThreads;
    return o;
}

class Runtime {
public:
    explicit Runtime(PoolOptions options = {}, PoolOptions transfer_options = transfer_lane_options())
        : pool_(options), transfers_(transfer_options) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    TaskPool& pool() noexcept { return pool_; }
    TaskPool& transfers() noexcept { return transfers_; }

    void spawn(TaskPool::Job job) { pool_.spawn(std::move(job)); }
    void spawn_transfer(TaskPool::Job job) { transfers_.spawn(std::move(job)); }

    template <class F>
    auto spawn_blocking(F&& fn) {
        return pool_.spawn_blocking(std::forward<F>(fn));
    }

private:
    // Destroyed in reverse: transfers first, while the pool they may post to still exists.
    TaskPool pool_;
    TaskPool transfers_;
};

}  // namespace tavik::runtime
