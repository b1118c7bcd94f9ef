#pragma once
// The runtime's entry points as engines use them: detached tasks, the transfer lane, and blocking
// jobs. Unit tests run without a runtime: blocking jobs then go through `spawn`.

#include <functional>
#include <type_traits>
#include <utility>

#include "core/runtime/runtime.hpp"

namespace tavik::runtime {

struct Workers {
    // Starts a detached task on the runtime's workers.
    std::function<void(std::function<void()>)> spawn;
    // The runtime itself, for blocking work; null in unit tests.
    Runtime* runtime = nullptr;
    // Starts a transfer job (task runner, file or part worker) on the runtime's transfer lane,
    // which commands do not share. Unset: `spawn`.
    std::function<void(std::function<void()>)> spawn_transfer = nullptr;
};

// Runs `fn` as one blocking job on the runtime and waits for it; an exception escaping the job
// becomes `Other` with its text. A job returning Result<X> gives Result<X>. Without a runtime the
// job goes through `workers.spawn`.
template <class F>
auto run_blocking(const Workers& workers, F fn) {
    if (workers.runtime != nullptr) return workers.runtime->spawn_blocking(std::move(fn)).get();
    using T = typename detail::BlockingValue<std::invoke_result_t<F&>>::type;
    auto state = detail::make_join_state<T>(std::move(fn));
    workers.spawn([state] { state->run_if_unclaimed(); });
    return JoinHandle<T>(state).get();
}

}  // namespace tavik::runtime
