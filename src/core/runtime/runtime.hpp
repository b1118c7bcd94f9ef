#pragma once
// The process's runtime: created once by the app's set-up and handed to whoever spawns work.

#include <utility>

#include "core/runtime/task_pool.hpp"

namespace tavik::runtime {

class Runtime {
public:
    explicit Runtime(PoolOptions options = {}) : pool_(options) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    TaskPool& pool() noexcept { return pool_; }

    void spawn(TaskPool::Job job) { pool_.spawn(std::move(job)); }

    template <class F>
    auto spawn_blocking(F&& fn) {
        return pool_.spawn_blocking(std::forward<F>(fn));
    }

private:
    TaskPool pool_;
};

}  // namespace tavik::runtime
