#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/clock.hpp"
#include "core/runtime/helper_group.hpp"
#include "core/runtime/interval.hpp"
#include "core/runtime/periodic_timer.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/task_pool.hpp"

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;

// Polls until `cond` holds. The limit is only reached when the code under test is broken; it
// turns a hang into a failure.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Jobs check in and then hold until the test opens the gate.
class Gate {
public:
    void arrive_and_hold() {
        std::unique_lock lk(mu_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    bool wait_arrived(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return arrived_ >= n; });
    }
    int arrived() {
        std::lock_guard lk(mu_);
        return arrived_;
    }
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// ---- TaskPool -------------------------------------------------------------------------------

TEST(RuntimeTaskPool, RunsEveryJob) {
    TaskPool pool;
    std::atomic<int> ran{0};
    std::latch done(1000);
    for (int i = 0; i < 1000; ++i) {
        pool.spawn([&] {
            ran.fetch_add(1);
            done.count_down();
        });
    }
    done.wait();
    EXPECT_EQ(ran.load(), 1000);
}

TEST(RuntimeTaskPool, GrowsSoThatBlockedJobsDoNotHoldUpOthers) {
    TaskPool pool;
    Gate gate;
    std::latch done(64);
    for (int i = 0; i < 64; ++i) {
        pool.spawn([&] {
            gate.arrive_and_hold();
            done.count_down();
        });
    }
    // All 64 can only be inside the job at once if the pool started a thread for each.
    EXPECT_TRUE(gate.wait_arrived(64)) << gate.arrived() << " of 64 jobs started";
    EXPECT_GE(pool.thread_count(), 64u);
    gate.open();
    done.wait();
}

TEST(RuntimeTaskPool, NeverExceedsMaxThreads) {
    TaskPool pool(PoolOptions{.max_threads = 2});
    Gate gate;
    std::latch done(3);
    for (int i = 0; i < 3; ++i) {
        pool.spawn([&] {
            gate.arrive_and_hold();
            done.count_down();
        });
    }
    ASSERT_TRUE(gate.wait_arrived(2));
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(gate.arrived(), 2);  // the third waits in the queue
    gate.open();
    done.wait();  // and runs once a worker is free
}

TEST(RuntimeTaskPool, IdleWorkersExit) {
    TaskPool pool(PoolOptions{.idle_timeout = 1ms});
    std::latch done(1);
    pool.spawn([&] { done.count_down(); });
    done.wait();
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    // A pool whose workers all left still takes work.
    std::latch again(1);
    pool.spawn([&] { again.count_down(); });
    again.wait();
}

TEST(RuntimeTaskPool, ThrowingJobsDoNotKillTheWorker) {
    TaskPool pool(PoolOptions{.max_threads = 1});
    pool.spawn([] { throw std::runtime_error("boom"); });
    pool.spawn([] { throw 42; });
    std::latch done(1);
    pool.spawn([&] { done.count_down(); });
    done.wait();
}

TEST(RuntimeTaskPool, DestructorRunsQueuedJobsAndReturnsPromptly) {
    std::atomic<int> ran{0};
    const auto start = std::chrono::steady_clock::now();
    {
        // One worker and a long idle timeout: the destructor must drain the queue and wake the
        // idle worker rather than wait out its timeout.
        TaskPool pool(PoolOptions{.max_threads = 1, .idle_timeout = 1h});
        for (int i = 0; i < 100; ++i) pool.spawn([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(RuntimeTaskPool, SpawnBlockingDeliversValuesAndTurnsExceptionsIntoErrors) {
    Runtime rt;

    EXPECT_EQ(rt.spawn_blocking([] { return 42; }).get(), 42);

    auto owned = rt.spawn_blocking([] { return std::make_unique<std::string>("moved"); }).get();
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(**owned, "moved");

    std::atomic<bool> ran{false};
    auto void_job = rt.spawn_blocking([&] { ran = true; });
    void_job.wait();
    EXPECT_TRUE(void_job.is_finished());
    EXPECT_TRUE(void_job.get().has_value());
    EXPECT_TRUE(ran);

    // A job that already returns Result<T> is not wrapped twice.
    Result<int> inner_ok = rt.spawn_blocking([]() -> Result<int> { return 7; }).get();
    EXPECT_EQ(inner_ok, 7);
    Result<int> inner_err =
        rt.spawn_blocking([]() -> Result<int> { return fail(AppError::io("disk gone")); }).get();
    EXPECT_EQ(inner_err, fail(AppError::io("disk gone")));

    Result<int> thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); }).get();
    EXPECT_EQ(thrown, fail(AppError::other("boom")));

    Status odd = rt.spawn_blocking([] { throw 5; }).get();
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().kind(), AppError::Kind::Other);
}

TEST(RuntimeTaskPool, JobsCanWaitOnBlockingWorkOfTheSamePool) {
    TaskPool pool(PoolOptions{.max_threads = 4});
    auto outer = pool.spawn_blocking([&] {
        auto a = pool.spawn_blocking([] { return 20; });
        auto b = pool.spawn_blocking([] { return 22; });
        return *a.get() + *b.get();
    });
    EXPECT_EQ(outer.get(), 42);
}

// Runs `job` on a pool of one thread and waits for it, at most a generous while: a job that
// waits for work queued behind itself never ends. Such a pool is left behind (its destructor
// would wait for ever) and the case fails.
void run_on_single_thread(const std::function<void(TaskPool&)>& job) {
    auto pool = std::make_unique<TaskPool>(PoolOptions{.max_threads = 1, .idle_timeout = 10s});
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    pool->spawn([&job, &pool = *pool, done] {
        job(pool);
        done->set_value();
    });
    if (ended.wait_for(60s) != std::future_status::ready) {
        (void)pool.release();
        FAIL() << "the job waited for work that could never start";
    }
}

TEST(RuntimeTaskPool, WaitingForBlockingWorkNoWorkerHasTakenRunsItInline) {
    run_on_single_thread([](TaskPool& pool) {
        auto a = pool.spawn_blocking([] { return 20; });
        auto b = pool.spawn_blocking([] { return 22; });
        b.wait();
        EXPECT_EQ(*a.get() + *b.get(), 42);
    });
}

// ---- HelperGroup ----------------------------------------------------------------------------

TEST(RuntimeHelperGroup, JoinWithdrawsHelpersThatHaveNotStarted) {
    std::atomic<int> ran{0}, withdrawn_ran{0};
    run_on_single_thread([&](TaskPool& pool) {
        // The pool's only thread is the caller's: the helpers are queued behind it.
        HelperGroup helpers([&pool](std::function<void()> job) { pool.spawn(std::move(job)); });
        for (int i = 0; i < 3; ++i) helpers.spawn([&withdrawn_ran] { withdrawn_ran.fetch_add(1); });
        ran.fetch_add(1);
        helpers.join();
    });
    EXPECT_EQ(ran.load(), 1);
    // The pool ran the queued helpers before it went; withdrawn, they did nothing.
    EXPECT_EQ(withdrawn_ran.load(), 0);
}

TEST(RuntimeHelperGroup, JoinWaitsForHelpersThatStarted) {
    TaskPool pool(PoolOptions{.max_threads = 4});
    Gate gate;
    std::atomic<int> finished{0};
    HelperGroup helpers([&pool](std::function<void()> job) { pool.spawn(std::move(job)); });
    for (int i = 0; i < 2; ++i)
        helpers.spawn([&] {
            gate.arrive_and_hold();
            finished.fetch_add(1);
        });
    ASSERT_TRUE(gate.wait_arrived(2));
    std::jthread opener([&] { gate.open(); });
    helpers.join();
    EXPECT_EQ(finished.load(), 2);
    // A helper that throws still counts as ended.
    HelperGroup throwing([&pool](std::function<void()> job) { pool.spawn(std::move(job)); });
    std::latch started(1);
    throwing.spawn([&] {
        started.count_down();
        throw std::runtime_error("boom");
    });
    started.wait();
    throwing.join();
}

// ---- RwLock ---------------------------------------------------------------------------------

TEST(RuntimeRwLock, ReadersShareWritersExclude) {
    RwLock lock;
    {
        ReadGuard r = lock.read();
        EXPECT_TRUE(lock.try_lock_shared());
        lock.unlock_shared();
        EXPECT_FALSE(lock.try_lock());
    }
    {
        WriteGuard w = lock.write();
        EXPECT_FALSE(lock.try_lock_shared());
        EXPECT_FALSE(lock.try_lock());
    }
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(RuntimeRwLock, WaitingWriterHoldsBackNewReaders) {
    RwLock lock;
    lock.lock_shared();
    std::jthread writer([&] { WriteGuard w = lock.write(); });
    // Once the writer is queued, a new reader must not get in although only readers hold the lock.
    EXPECT_TRUE(eventually([&] {
        if (!lock.try_lock_shared()) return true;
        lock.unlock_shared();
        return false;
    })) << "readers kept overtaking a waiting writer";
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(RuntimeRwLock, WriterGetsInDuringAStreamOfReaders) {
    RwLock lock;
    std::atomic<bool> writer_done{false};
    std::atomic<bool> give_up{false};
    std::atomic<int> reads{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            while (!writer_done && !give_up) {
                ReadGuard r = lock.read();
                reads.fetch_add(1);
                std::this_thread::yield();
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return reads.load() > 100; }));
    std::atomic<bool> got_in_while_streaming{false};
    std::jthread writer([&] {
        WriteGuard w = lock.write();
        got_in_while_streaming = !give_up;
        writer_done = true;
    });
    // Only a starved writer lets this run out.
    eventually([&] { return writer_done.load(); });
    give_up = true;
    writer.join();
    EXPECT_TRUE(got_in_while_streaming);
}

// ---- Semaphore ------------------------------------------------------------------------------

// Blocks in acquire(n) on its own thread and keeps the permit until released.
class Holder {
public:
    Holder(Semaphore& sem, std::size_t n) {
        thread_ = std::jthread([this, &sem, n] {
            auto p = sem.acquire(n);
            std::unique_lock lk(mu_);
            state_ = p ? State::Held : State::Failed;
            cv_.notify_all();
            cv_.wait(lk, [&] { return release_; });
        });
    }
    ~Holder() { release(); }

    bool held() { return state() == State::Held; }
    bool failed() { return state() == State::Failed; }
    bool wait_done(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return state_ != State::Waiting; });
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            release_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    enum class State { Waiting, Held, Failed };
    State state() {
        std::lock_guard lk(mu_);
        return state_;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Waiting;
    bool release_ = false;
    std::jthread thread_;
};

bool waiters_reach(Semaphore& sem, std::size_t n) {
    return eventually([&] { return sem.waiter_count() == n; });
}

TEST(RuntimeSemaphore, ServesRequestsInArrivalOrder) {
    Semaphore sem(0);
    Holder big(sem, 3);
    ASSERT_TRUE(waiters_reach(sem, 1));
    Holder small(sem, 1);
    ASSERT_TRUE(waiters_reach(sem, 2));

    sem.add_permits(1);  // promised to the big request; the small one may not jump the queue
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire(1));
    EXPECT_EQ(sem.waiter_count(), 2u);

    sem.add_permits(2);
    ASSERT_TRUE(big.wait_done());
    EXPECT_TRUE(big.held());
    EXPECT_FALSE(small.held());

    sem.add_permits(1);
    ASSERT_TRUE(small.wait_done());
    EXPECT_TRUE(small.held());
}

TEST(RuntimeSemaphore, AsynchronousRequestsQueueWithWaitingThreadsAndHoldNone) {
    Semaphore sem(1);
    auto first = sem.acquire(1);
    ASSERT_TRUE(first);
    std::vector<std::string> order;
    std::vector<Permit> kept;
    std::mutex mu;
    auto grant = [&](std::string name) {
        return [&, name](std::optional<Permit> p) {
            std::lock_guard lk(mu);
            order.push_back(p ? name : name + " refused");
            if (p) kept.push_back(std::move(*p));
        };
    };
    sem.acquire_async(1, grant("a"));
    Holder b(sem, 1);
    ASSERT_TRUE(waiters_reach(sem, 2));
    sem.acquire_async(2, grant("c"));
    EXPECT_EQ(sem.waiter_count(), 3u);

    first.reset();  // to "a", on this thread
    EXPECT_EQ(order, std::vector<std::string>{"a"});
    kept.clear();  // "a" gives back: the thread of "b" is next, "c" still waits
    ASSERT_TRUE(b.wait_done());
    EXPECT_TRUE(b.held());
    sem.add_permits(1);
    EXPECT_EQ(order, std::vector<std::string>{"a"});
    b.release();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(kept.front().count(), 2u);

    sem.acquire_async(5, grant("d"));
    sem.close();
    sem.acquire_async(1, grant("e"));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d refused", "e refused"}));
    kept.clear();
}

TEST(RuntimeSemaphore, ShrinksWhileAllHeldAndGrowsBack) {
    Semaphore sem(4);
    std::vector<Permit> running;
    for (int i = 0; i < 4; ++i) running.push_back(*sem.try_acquire());

    // Shrink 4 → 2 the documented way, while every slot is in use.
    std::jthread shrink([&] {
        if (auto p = sem.acquire(2)) p->forget();
    });
    ASSERT_TRUE(waiters_reach(sem, 1));
    Holder late(sem, 1);  // asks after the reduction: queues behind it
    ASSERT_TRUE(waiters_reach(sem, 2));

    running.pop_back();
    running.pop_back();
    shrink.join();  // the first two slots given back went to the reduction
    EXPECT_FALSE(late.held());
    EXPECT_EQ(sem.available(), 0u);

    running.pop_back();
    ASSERT_TRUE(late.wait_done());
    EXPECT_TRUE(late.held());
    EXPECT_FALSE(sem.try_acquire(1));  // 2 held: running[0] and `late`

    running.clear();
    late.release();
    EXPECT_EQ(sem.available(), 2u);
    auto two = sem.try_acquire(2);
    EXPECT_TRUE(two);
    EXPECT_FALSE(sem.try_acquire(1));
    two.reset();

    sem.add_permits(2);  // back to 4
    std::vector<Permit> four;
    for (int i = 0; i < 4; ++i) {
        auto p = sem.try_acquire();
        ASSERT_TRUE(p) << "slot " << i;
        four.push_back(std::move(*p));
    }
    EXPECT_FALSE(sem.try_acquire());
}

TEST(RuntimeSemaphore, ForgetPermitsRemovesOnlyWhatIsFree) {
    Semaphore sem(3);
    auto held = sem.try_acquire(1);
    ASSERT_TRUE(held);
    EXPECT_EQ(sem.forget_permits(5), 2u);
    EXPECT_EQ(sem.available(), 0u);
    held.reset();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(RuntimeSemaphore, PermitReturnsItsPermitsExactlyOnce) {
    Semaphore sem(3);
    {
        Permit a = *sem.try_acquire(2);
        Permit b = std::move(a);
        EXPECT_EQ(b.count(), 2u);
        Permit c = *sem.try_acquire(1);
        c = std::move(b);  // c's own permit goes back, b's two move into c
        EXPECT_EQ(sem.available(), 1u);
    }
    EXPECT_EQ(sem.available(), 3u);
    sem.try_acquire(2)->forget();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(RuntimeSemaphore, CloseFailsWaitingAndLaterRequests) {
    Semaphore sem(1);
    Holder a(sem, 2);
    ASSERT_TRUE(waiters_reach(sem, 1));
    Holder b(sem, 1);
    ASSERT_TRUE(waiters_reach(sem, 2));

    sem.close();
    ASSERT_TRUE(a.wait_done());
    ASSERT_TRUE(b.wait_done());
    EXPECT_TRUE(a.failed());
    EXPECT_TRUE(b.failed());
    EXPECT_TRUE(sem.is_closed());
    EXPECT_FALSE(sem.acquire(1));
    EXPECT_FALSE(sem.try_acquire(1));
}

TEST(RuntimeSemaphore, RequestBeyondCapacityFailsInsteadOfWaitingForever) {
    Semaphore sem(0);
    EXPECT_FALSE(sem.acquire(Semaphore::kMaxPermits + 1));
    sem.add_permits(Semaphore::kMaxPermits);
    sem.add_permits(10);  // capped, no overflow
    EXPECT_EQ(sem.available(), Semaphore::kMaxPermits);
}

// ---- Interval and sleeps --------------------------------------------------------------------

// Runs an interval on its own thread and counts its ticks.
class Ticker {
public:
    Ticker(ManualMonoClock& clock, MonoClock::Duration period)
        : clock_(clock), interval_(clock, period), thread_([this](std::stop_token stop) {
              while (interval_.tick(stop)) ticks_.fetch_add(1);
              ended_ = true;
          }) {}

    // Ticks counted once the ticker has reached `expected` and is blocked waiting again; over-
    // ticking shows as a larger count.
    int settle(int expected) {
        eventually([&] { return ticks_.load() >= expected && clock_.sleeper_count() == 1; });
        return ticks_.load();
    }
    void stop() { thread_.request_stop(); }
    bool ended() { return eventually([&] { return ended_.load(); }); }

private:
    ManualMonoClock& clock_;
    Interval interval_;
    std::atomic<int> ticks_{0};
    std::atomic<bool> ended_{false};
    std::jthread thread_;
};

TEST(RuntimeInterval, FirstTickAtOnceThenMissedTicksBackToBackOnTheGrid) {
    ManualMonoClock clock;
    Ticker ticker(clock, 250ms);
    EXPECT_EQ(ticker.settle(1), 1);

    clock.advance(875ms);  // 3.5 periods late
    EXPECT_EQ(ticker.settle(4), 4);

    // The missed ticks did not shift the schedule: the next is due at 1000 ms, not 875 + 250.
    clock.advance(125ms);
    EXPECT_EQ(ticker.settle(5), 5);

    ticker.stop();
    EXPECT_TRUE(ticker.ended());
}

TEST(RuntimeInterval, StopEndsTheWait) {
    ManualMonoClock clock;
    Interval interval(clock, 1s);
    std::stop_source stop;
    ASSERT_TRUE(interval.tick(stop.get_token()));
    std::jthread waiter([&] { EXPECT_FALSE(interval.tick(stop.get_token())); });
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
    stop.request_stop();
    waiter.join();
    // Cancellation wins over a tick that is already due.
    clock.advance(10s);
    EXPECT_FALSE(interval.tick(stop.get_token()));
}

// ---- PeriodicTimer --------------------------------------------------------------------------

// Schedules on one timer that count their ticks.
class TimerCounts {
public:
    explicit TimerCounts(std::shared_ptr<ManualMonoClock> clock) : clock_(clock), timer_(clock) {}

    // A schedule counting into counts(i); it ends itself after `last` ticks (none: never).
    PeriodicTimer::Id add(MonoClock::Duration period, int last = -1) {
        auto n = std::make_shared<std::atomic<int>>(0);
        counts_.push_back(n);
        return timer_.add(period, [n, last] { return n->fetch_add(1) + 1 != last; });
    }
    // Every count once each has reached its expected value and the timer sleeps again; extra
    // ticks show as larger counts.
    std::vector<int> settle(const std::vector<int>& expected) {
        eventually([&] {
            for (std::size_t i = 0; i < counts_.size(); ++i)
                if (counts_[i]->load() < expected[i]) return false;
            return clock_->sleeper_count() == 1 || timer_.size() == 0;
        });
        std::vector<int> out;
        for (const auto& n : counts_) out.push_back(n->load());
        return out;
    }
    PeriodicTimer& timer() { return timer_; }

private:
    std::shared_ptr<ManualMonoClock> clock_;
    std::vector<std::shared_ptr<std::atomic<int>>> counts_;
    PeriodicTimer timer_;
};

TEST(RuntimePeriodicTimer, EachScheduleTicksAtOnceThenOnItsGridMissedTicksBackToBack) {
    auto clock = std::make_shared<ManualMonoClock>();
    TimerCounts t(clock);
    t.add(250ms);
    EXPECT_EQ(t.settle({1}), std::vector<int>({1}));

    clock->advance(100ms);
    t.add(100ms);  // added while the timer sleeps until 250 ms: its first tick comes at once
    EXPECT_EQ(t.settle({1, 1}), std::vector<int>({1, 1}));

    clock->advance(775ms);  // now 875 ms: 3 ticks of the first due, 7 of the second
    EXPECT_EQ(t.settle({4, 8}), std::vector<int>({4, 8}));

    // The grids did not shift: the first is next due at 1000 ms, the second at 900 ms.
    clock->advance(25ms);
    EXPECT_EQ(t.settle({4, 9}), std::vector<int>({4, 9}));
    clock->advance(100ms);
    EXPECT_EQ(t.settle({5, 10}), std::vector<int>({5, 10}));
}

TEST(RuntimePeriodicTimer, AScheduleEndsWhenItsTickSaysSoOrWhenCancelled) {
    auto clock = std::make_shared<ManualMonoClock>();
    TimerCounts t(clock);
    t.add(1s, 2);
    const auto cancelled = t.add(1s);
    t.add(1s);
    EXPECT_EQ(t.settle({1, 1, 1}), std::vector<int>({1, 1, 1}));
    t.timer().cancel(cancelled);
    t.timer().cancel(cancelled);  // again: nothing
    t.timer().cancel(999);        // unknown: nothing
    clock->advance(5s);
    EXPECT_EQ(t.settle({2, 1, 6}), std::vector<int>({2, 1, 6}));
    EXPECT_EQ(t.timer().size(), 1u);
}

TEST(RuntimePeriodicTimer, CancelWaitsForATickUnderWay) {
    auto clock = std::make_shared<ManualMonoClock>();
    PeriodicTimer timer(clock);
    Gate gate;
    std::atomic<int> ticks{0};
    std::atomic<bool> tick_done{false};
    const auto id = timer.add(1s, [&] {
        ticks.fetch_add(1);
        gate.arrive_and_hold();
        tick_done = true;
        return true;
    });
    ASSERT_TRUE(gate.wait_arrived(1));
    std::jthread opener([&] { gate.open(); });
    timer.cancel(id);
    EXPECT_TRUE(tick_done);
    clock->advance(10s);
    EXPECT_TRUE(eventually([&] { return timer.size() == 0 && clock->sleeper_count() == 0; }));
    EXPECT_EQ(ticks.load(), 1);
}

TEST(RuntimeSleep, WakesOnStop) {
    std::stop_source stop;
    std::atomic<bool> slept_through{true};
    std::jthread sleeper([&] { slept_through = sleep_for(1h, stop.get_token()); });
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(slept_through);
    EXPECT_FALSE(sleep_for(1h, stop.get_token()));  // already stopped: no wait at all
}

TEST(RuntimeSleep, CompletesWhenTheTimePasses) {
    std::stop_source stop;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleep_for(2ms, stop.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
    EXPECT_TRUE(SteadyMonoClock().sleep_until(start, stop.get_token()));
}

TEST(RuntimeSleep, ManualClockSleepersWakeWhenTimeReachesTheDeadline) {
    ManualMonoClock clock;
    const auto deadline = clock.now() + 5s;
    std::atomic<bool> reached{false};
    std::jthread sleeper([&] { reached = clock.sleep_until(deadline, std::stop_token{}); });
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
    clock.advance(4s);
    EXPECT_EQ(clock.sleeper_count(), 1u);
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace tavik::runtime
