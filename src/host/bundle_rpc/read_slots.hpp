#pragma once
// A counting semaphore for coroutines: at most `count` holders, the others wait in
// arrival order without blocking a thread. Bounds how many whole bundles are held in
// memory for peers at once.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "core/async/wait_list.hpp"

namespace kyr::host {

class ReadSlots : public std::enable_shared_from_this<ReadSlots> {
 public:
  // Gives its slot back when dropped.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<ReadSlots> slots) : slots_(std::move(slots)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (slots_) slots_->release();
    }

   private:
    std::shared_ptr<ReadSlots> slots_;
  };

  static std::shared_ptr<ReadSlots> make(std::size_t count) {
    return std::shared_ptr<ReadSlots>(new ReadSlots(count == 0 ? 1 : count));
  }

  boost::asio::awaitable<Permit> acquire() {
    auto self = shared_from_this();
    for (;;) {
      const bool parked = co_await core::detail::park_unless(self, &ReadSlots::waiters, [](ReadSlots& s) {
        if (s.free == 0) return false;
        --s.free;
        return true;
      });
      if (!parked) co_return Permit(std::move(self));
    }
  }

  // For park_unless.
  std::mutex mutex;
  core::detail::ParkList waiters;
  std::size_t free;
  void abandon(core::detail::Parked& p, core::detail::ParkList& list) { list.abandon(p); }

 private:
  explicit ReadSlots(std::size_t count) : free(count) {}
  void release() {
    std::lock_guard lock(mutex);
    ++free;
    waiters.signal_one();
  }
};

}  // namespace kyr::host
