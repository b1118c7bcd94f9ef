#pragma once
// Fair counting semaphore: requests are served strictly in arrival order, so a request for many
// permits is never overtaken (and starved) by later requests for few.
//
// Growing and shrinking the capacity (the upload task slots):
//   - grow by k:   sem.add_permits(k);   waiting requests are served at once.
//   - shrink by k: from a background task,
//                    if (auto p = sem.acquire(k)) p->forget();
//                  The request queues behind everyone already waiting and ahead of everyone who
//                  comes later; it collects the k permits as holders release them and then drops
//                  them, so the capacity is k lower from then on. Holders are never interrupted.
//   E.g. 4 slots all held, shrink by 2: the first two permits released go to the shrink request
//   and vanish; from then on at most 2 are held at once. add_permits(2) brings it back to 4.
// forget_permits(n) is the immediate variant: it drops only what is available right now.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavik::runtime {

class Semaphore;

// Holds `count()` permits of a semaphore and gives them back when destroyed.
class Permit {
public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    std::size_t count() const noexcept { return count_; }
    // Drops the permits without giving them back: the semaphore's capacity shrinks by count().
    void forget() noexcept;

private:
    friend class Semaphore;
    Permit(Semaphore* sem, std::size_t count) noexcept : sem_(sem), count_(count) {}
    void release() noexcept;

    Semaphore* sem_;
    std::size_t count_;
};

// Not movable; share it through a handle (e.g. std::shared_ptr) when several owners need it.
// Every Permit must be gone before the semaphore is destroyed.
class Semaphore {
public:
    // The most permits a semaphore counts; additions beyond it are capped.
    static constexpr std::size_t kMaxPermits = std::numeric_limits<std::size_t>::max() >> 3;

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Blocks until n permits are free and every earlier request has been served. Empty when the
    // semaphore is (or becomes) closed, or when n exceeds kMaxPermits (it could never be served).
    std::optional<Permit> acquire(std::size_t n = 1);
    // Takes n permits only if that needs no waiting and nobody is queued ahead; empty otherwise.
    std::optional<Permit> try_acquire(std::size_t n = 1);

    // The same request without a waiting thread: `on_grant` runs once, with the permits when they
    // are granted (in the same FIFO order as acquire), or with nothing when the semaphore is (or
    // becomes) closed. It runs on the thread that frees the permits (or at once on the caller's),
    // outside the semaphore's lock, so it should only hand the work on (e.g. spawn a job).
    using GrantFn = std::move_only_function<void(std::optional<Permit>)>;
    void acquire_async(std::size_t n, GrantFn on_grant);

    void add_permits(std::size_t n);
    // Removes up to n of the currently free permits; returns how many it removed.
    std::size_t forget_permits(std::size_t n);

    // Fails every waiting and future acquire. Permits already held stay valid.
    void close();
    bool is_closed() const;

    // Permits free right now (permits already promised to the first waiter don't count).
    std::size_t available() const;
    // Requests currently waiting.
    std::size_t waiter_count() const;

private:
    friend class Permit;
    friend class RwLock;

    struct Waiter {
        explicit Waiter(std::size_t n) : needed(n) {}
        std::size_t needed;
        std::size_t assigned = 0;
        bool granted = false;
        std::condition_variable cv;
        GrantFn on_grant{};  // set: an asynchronous request, owned by the queue
    };
    // Asynchronous requests served or failed under the lock, to be told outside it.
    using Ready = std::vector<std::pair<Waiter*, bool>>;

    bool acquire_raw(std::size_t n);
    bool try_acquire_raw(std::size_t n);
    void release(std::size_t n);
    void serve_locked(Ready& ready);
    void notify_ready(Ready& ready);

    mutable std::mutex mu_;
    std::size_t available_;
    bool closed_ = false;
    std::deque<Waiter*> waiters_;  // each lives on its waiting thread's stack
};

}  // namespace tavik::runtime
