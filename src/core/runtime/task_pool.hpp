#pragma once
// Elastic thread pool that command bodies and background jobs run on. spawn() only enqueues:
// an idle worker takes the job, or a new worker is started (up to max_threads) so that jobs that
// block never hold up the ones behind them. Workers that stay idle for idle_timeout exit.
//
// Lifetime: the program ends by exiting the process, without waiting for jobs. Destroying a pool
// (tests) runs every job already queued, lets idle workers go and joins all workers, so jobs that
// are still running must be able to finish.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace tavik::runtime {

struct PoolOptions {
    std::size_t max_threads = 512;  // taken as at least 1
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
};

namespace detail {

template <class T>
struct JoinState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    // The job, run once by whoever claims it first: a pool worker, or the waiter itself when no
    // worker has taken it yet (so a waiter never waits for a job that has not started).
    std::atomic<bool> claimed{false};
    std::move_only_function<void()> job;

    void run_if_unclaimed() {
        if (claimed.exchange(true)) return;
        job();
        job = nullptr;  // what it captured goes now, not with the handle
    }

    void set(Result<T> r) {
        {
            std::lock_guard lk(mu);
            result.emplace(std::move(r));
        }
        cv.notify_all();
    }
};

template <class R>
struct BlockingValue {
    using type = R;
};
// A job that already returns Result<X> yields Result<X>, not Result<Result<X>>.
template <class X>
struct BlockingValue<Result<X>> {
    using type = X;
};

template <class T, class F>
Result<T> run_catching(F& fn) noexcept {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return Result<T>(fn());
        }
    } catch (const std::exception& e) {
        return fail(AppError::other(e.what()));
    } catch (...) {
        return fail(AppError::other("unknown exception"));
    }
}

// A state holding `fn` as its job; hand `run_if_unclaimed` to a worker and the state to a
// JoinHandle.
template <class T, class F>
std::shared_ptr<JoinState<T>> make_join_state(F&& fn) {
    auto state = std::make_shared<JoinState<T>>();
    // The state owns the job, which must not own the state back.
    state->job = [s = state.get(), fn = std::forward<F>(fn)]() mutable { s->set(run_catching<T>(fn)); };
    return state;
}

}  // namespace detail

// The outcome of a spawn_blocking job. Single consumer: get() hands the result out once.
template <class T>
class JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    void wait() const {
        state_->run_if_unclaimed();
        std::unique_lock lk(state_->mu);
        state_->cv.wait(lk, [&] { return state_->result.has_value(); });
    }

    bool is_finished() const {
        std::lock_guard lk(state_->mu);
        return state_->result.has_value();
    }

    // Waits, then moves the result out; a job that no worker has started yet is run here instead.
    // An exception that escaped the job is AppError::other(what()).
    Result<T> get() {
        state_->run_if_unclaimed();
        std::unique_lock lk(state_->mu);
        state_->cv.wait(lk, [&] { return state_->result.has_value(); });
        return std::move(*state_->result);
    }

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

class TaskPool {
public:
    using Job = std::move_only_function<void()>;

    explicit TaskPool(PoolOptions options = {});
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Enqueues and returns at once. An exception escaping the job is caught and dropped: jobs
    // report their own failures.
    void spawn(Job job);

    // Runs fn on the pool (or on the thread that waits for it, if that comes first); the handle
    // yields its value, or the escaped exception as an error.
    template <class F>
    auto spawn_blocking(F&& fn)
        -> JoinHandle<typename detail::BlockingValue<std::invoke_result_t<std::decay_t<F>&>>::type> {
        using T = typename detail::BlockingValue<std::invoke_result_t<std::decay_t<F>&>>::type;
        auto state = detail::make_join_state<T>(std::forward<F>(fn));
        spawn([state] { state->run_if_unclaimed(); });
        return JoinHandle<T>(std::move(state));
    }

    std::size_t thread_count() const;
    std::size_t idle_thread_count() const;

private:
    using Workers = std::list<std::thread>;

    void start_worker_locked();
    void worker_main(Workers::iterator self);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mu_;
    std::condition_variable work_cv_;     // workers wait here for jobs
    std::condition_variable drained_cv_;  // the destructor waits here for the last worker
    std::deque<Job> jobs_;
    Workers workers_;  // running threads
    Workers exited_;   // threads that have left worker_main, still to be joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tavik::runtime
