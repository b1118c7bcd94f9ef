#pragma once
// Fair readers-writer lock. Requests are served in arrival order: a waiting writer holds back
// every reader that comes after it, so a steady stream of readers cannot starve writers
// (pthread_rwlock prefers readers). Readers that arrive together still share the lock.
//
// Meets the standard Lockable / SharedLockable requirements, so std::unique_lock and
// std::shared_lock work with it; read() and write() are the usual way in.

#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "core/runtime/semaphore.hpp"

namespace tavik::runtime {

class RwLock;
using ReadGuard = std::shared_lock<RwLock>;
using WriteGuard = std::unique_lock<RwLock>;

class RwLock {
public:
    RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    ReadGuard read();
    WriteGuard write();

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    // A reader takes one permit, a writer all of them; the semaphore's FIFO order gives the
    // fairness.
    static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;
    Semaphore sem_;
};

}  // namespace tavik::runtime
