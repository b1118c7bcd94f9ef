/*
 * Implements a counting semaphore whose free permits sit in available_ and whose unserved requests
 * wait in waiters_ in arrival order. serve_locked hands free permits to the head of the queue, and
 * may give it only part of what it needs (assigned). Blocking callers sleep on their own stack
 * Waiter's cv. Asynchronous requests are heap Waiters: under the lock they are only collected into
 * a Ready list, and notify_ready deletes them and runs their callbacks after the lock is dropped.
 * Permit returns its count through release() when destroyed or overwritten; forget() detaches it
 * so those permits never come back.
 */
#include "core/runtime/semaphore.hpp"

#include <algorithm>
#include <utility>

namespace tavik::runtime {

Permit::Permit(Permit&& other) noexcept
    : sem_(std::exchange(other.sem_, nullptr)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permits this Permit already holds go back before it takes over the other's, so none
        // are lost.
        release();
        sem_ = std::exchange(other.sem_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

Permit::~Permit() { release(); }

void Permit::forget() noexcept {
    sem_ = nullptr;
    count_ = 0;
}

void Permit::release() noexcept {
    if (sem_ != nullptr && count_ > 0) sem_->release(count_);
    sem_ = nullptr;
    count_ = 0;
}

// Clamping here keeps available_ <= kMaxPermits, which the saturating addition in release() and
// close() relies on.
Semaphore::Semaphore(std::size_t permits) : available_(std::min(permits, kMaxPermits)) {}

std::optional<Permit> Semaphore::acquire(std::size_t n) {
    if (!acquire_raw(n)) return std::nullopt;
    return Permit(this, n);
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
    if (!try_acquire_raw(n)) return std::nullopt;
    return Permit(this, n);
}

void Semaphore::add_permits(std::size_t n) { release(n); }

std::size_t Semaphore::forget_permits(std::size_t n) {
    std::lock_guard lk(mu_);
    const std::size_t removed = std::min(n, available_);
    available_ -= removed;
    return removed;
}

void Semaphore::acquire_async(std::size_t n, GrantFn on_grant) {
    auto* w = new Waiter(n);
    w->on_grant = std::move(on_grant);
    Ready ready;
    {
        std::lock_guard lk(mu_);
        if (closed_ || n > kMaxPermits) {
            ready.emplace_back(w, false);
        } else if (n == 0 || (waiters_.empty() && available_ >= n)) {
            available_ -= n;
            ready.emplace_back(w, true);
        } else {
            waiters_.push_back(w);
            // Reached when the queue is non-empty or too few permits are free; if this request is
            // alone, serve_locked reserves whatever is free for it now.
            serve_locked(ready);
        }
    }
    notify_ready(ready);
}

void Semaphore::notify_ready(Ready& ready) {
    for (auto& [w, granted] : ready) {
        GrantFn fn = std::move(w->on_grant);
        const std::size_t n = w->needed;
        delete w;
        // The Waiter is deleted before the callback runs; the Permit is built with the full n, so
        // dropping it gives all n back.
        fn(granted ? std::optional<Permit>(Permit(this, n)) : std::nullopt);
    }
}

void Semaphore::close() {
    Ready ready;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        for (Waiter* w : waiters_) {
            // What was promised to an unserved waiter goes back to the pool.
            available_ = std::min(kMaxPermits, available_ + w->assigned);
            w->assigned = 0;
            if (w->on_grant) {
                ready.emplace_back(w, false);
                continue;
            }
            // Notified under the lock: the waiter cannot return (and destroy its cv) before we let go.
            w->cv.notify_one();
        }
        waiters_.clear();
    }
    notify_ready(ready);
}

bool Semaphore::is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

std::size_t Semaphore::available() const {
    std::lock_guard lk(mu_);
    return available_;
}

std::size_t Semaphore::waiter_count() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
}

bool Semaphore::acquire_raw(std::size_t n) {
    std::unique_lock lk(mu_);
    if (closed_ || n > kMaxPermits) return false;
    if (n == 0) return true;
    if (waiters_.empty() && available_ >= n) {
        available_ -= n;
        return true;
    }
    // Lives on this stack; serve_locked or close() removes the pointer from waiters_ under mu_
    // before the wait below can return.
    Waiter self(n);
    waiters_.push_back(&self);
    Ready ready;
    serve_locked(ready);
    if (!ready.empty()) {
        // Our arrival served asynchronous requests queued ahead of us: tell them outside the lock.
        lk.unlock();
        notify_ready(ready);
        lk.lock();
    }
    self.cv.wait(lk, [&] { return self.granted || closed_; });
    // close() already removed us from the queue when it did not serve us.
    return self.granted;
}

bool Semaphore::try_acquire_raw(std::size_t n) {
    std::lock_guard lk(mu_);
    if (closed_ || n > kMaxPermits) return false;
    if (n == 0) return true;
    // Refuses whenever anyone is queued, even if enough permits are free, so try_acquire never
    // jumps the queue.
    if (!waiters_.empty() || available_ < n) return false;
    available_ -= n;
    return true;
}

void Semaphore::release(std::size_t n) {
    Ready ready;
    {
        std::lock_guard lk(mu_);
        // Saturating add written as a comparison so it cannot overflow: with available_ at 5 and n
        // at kMaxPermits the result is kMaxPermits.
        available_ = n > kMaxPermits - available_ ? kMaxPermits : available_ + n;
        serve_locked(ready);
    }
    notify_ready(ready);
}

// Hands free permits to the head of the queue only; later waiters never overtake it.
void Semaphore::serve_locked(Ready& ready) {
    while (!waiters_.empty() && available_ > 0) {
        Waiter* w = waiters_.front();
        // E.g. the head needs 4 and has 1 assigned, 2 are free: it takes 2, has 3, and serving
        // stops with 0 free; the reserved permits stay with the head, so later small requests
        // cannot take them.
        const std::size_t take = std::min(available_, w->needed - w->assigned);
        w->assigned += take;
        available_ -= take;
        if (w->assigned < w->needed) return;
        w->granted = true;
        waiters_.pop_front();
        // Asynchronous waiters are only recorded here; their callbacks run after the caller drops
        // the lock.
        if (w->on_grant) ready.emplace_back(w, true);
        else w->cv.notify_one();
    }
}

}  // namespace tavik::runtime
