#include "core/async/async_rwlock.hpp"

#include <utility>

namespace kyr::core::detail {

bool RwLockCore::try_acquire(Mode mode) {
  std::lock_guard lock(mutex);
  return try_acquire_locked(mode);
}

bool RwLockCore::try_acquire_locked(Mode mode) {
  // Anyone queued came first; taking the lock past them would starve waiting writers.
  if (!waiters.empty() || writer_) return false;
  if (mode == Write) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void RwLockCore::release(Mode mode) {
  std::lock_guard lock(mutex);
  release_locked(mode);
}

void RwLockCore::release_locked(Mode mode) {
  if (mode == Write) {
    assert(writer_);
    writer_ = false;
  } else {
    assert(readers_ > 0);
    --readers_;
  }
  grant_locked();
}

void RwLockCore::grant_locked() {
  while (Parked* next = waiters.front()) {
    if (next->tag() == Write) {
      if (writer_ || readers_ != 0) return;
      writer_ = true;
    } else {
      if (writer_) return;
      ++readers_;
    }
    // Ownership passes before the waiter runs; see abandon() for a waiter that never does.
    waiters.remove(*next);
    next->signal();
  }
}

void RwLockCore::abandon(Parked& p, ParkList& list) {
  if (p.linked()) {
    // A writer leaving the queue may let the readers queued behind it in.
    list.remove(p);
    grant_locked();
  } else if (p.signalled()) {
    // Granted, but cancelled or destroyed before it resumed: give the lock back.
    release_locked(static_cast<Mode>(p.tag()));
  }
}

boost::asio::awaitable<void> RwLockCore::acquire(std::shared_ptr<RwLockCore> core, Mode mode) {
  // A signal means the lock was handed over, so no re-check after waking.
  auto ready = [mode](RwLockCore& c) { return c.try_acquire_locked(mode); };
  co_await park_unless(core, &RwLockCore::waiters, std::move(ready), mode);
}

}  // namespace kyr::core::detail
