/*
 * Maps the lock and shared-lock calls onto one semaphore of kMaxReaders permits: a reader takes
 * one, a writer takes all, so a writer waits until every reader has released.
 */
#include "core/runtime/rw_lock.hpp"

namespace tavik::runtime {

// The semaphore is never closed, so acquiring cannot fail.

RwLock::RwLock() : sem_(kMaxReaders) {}

ReadGuard RwLock::read() { return ReadGuard(*this); }
WriteGuard RwLock::write() { return WriteGuard(*this); }

void RwLock::lock() { sem_.acquire_raw(kMaxReaders); }
bool RwLock::try_lock() { return sem_.try_acquire_raw(kMaxReaders); }
void RwLock::unlock() { sem_.release(kMaxReaders); }

void RwLock::lock_shared() { sem_.acquire_raw(1); }
bool RwLock::try_lock_shared() { return sem_.try_acquire_raw(1); }
void RwLock::unlock_shared() { sem_.release(1); }

}  // namespace tavik::runtime
