#pragma once
// Suspending a coroutine on one of our own wait lists (a lock queue, a channel's
// receivers, a cancellation token) without blocking a thread.
//
// A parked coroutine owns a `Parked` record in its frame; the owner links it under the
// owner's mutex and later unlinks and signals it under the same mutex. The record keeps
// the coroutine's completion handler while it waits and hands it back to the
// coroutine's executor when signalled or cancelled. The wait itself counts no work:
// every coroutine keeps its context's work counted from its spawn to its end, so a
// context runs while any of its coroutines waits, and a park and a wake-up touch no
// count shared by the context's threads. A context shutting down destroys the waiting
// coroutines (the owner holds only a raw link, never the coroutine).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kyr::core::detail {

namespace asio = boost::asio;

class Parked;

// Room inside a parked record for its one queued resumption, so that a wake-up takes
// nothing from the heap: the resumption owns the coroutine whose frame holds the record,
// so the room outlives it, and the run time frees an operation's memory before it calls
// the operation's handler.
struct WakeRoom {
  static constexpr std::size_t kSize = 128;
  alignas(std::max_align_t) unsigned char bytes[kSize];
  bool used = false;
};

template <class T>
struct WakeRoomAllocator {
  using value_type = T;
  WakeRoom* room;

  explicit WakeRoomAllocator(WakeRoom* r) noexcept : room(r) {}
  template <class U>
  WakeRoomAllocator(const WakeRoomAllocator<U>& other) noexcept : room(other.room) {}

  T* allocate(std::size_t n) {
    if (!room->used && n * sizeof(T) <= WakeRoom::kSize && alignof(T) <= alignof(std::max_align_t)) {
      room->used = true;
      return reinterpret_cast<T*>(room->bytes);
    }
    // Taken (a strand's own operation, built after the resumption's): the thread's
    // recycled blocks, as the run time's default.
    return asio::recycling_allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (reinterpret_cast<unsigned char*>(p) == room->bytes) {
      room->used = false;
      return;
    }
    asio::recycling_allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WakeRoomAllocator& a, const WakeRoomAllocator<U>& b) noexcept {
    return a.room == b.room;
  }
};

// Per execution context: the records of coroutines waiting on a `Parked`, so the
// context's shutdown can destroy them. Split in shards chosen by thread, so parks on
// different threads take different locks.
class ParkService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  struct Shard {
    std::mutex mutex;
    Parked* head = nullptr;  // waiting records
    bool shut = false;       // the context is shutting down
  };

  explicit ParkService(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~ParkService() override;

  // The service of `ex`'s context, from a per-thread memo when it is the last one used.
  static ParkService& of(const asio::any_io_executor& ex);
  // The calling thread's shard.
  Shard& shard();

 private:
  void shutdown() override;

  static constexpr std::size_t kShards = 16;
  Shard shards_[kShards];
};

// While one is open on a thread, the wake-ups signalled there for coroutines of a plain
// io_context executor are held, and handed to their context a group at a time when it
// closes: a fan-out that wakes a thousand receivers then queues a few dozen operations,
// not a thousand, each of which the run time takes from its queue under its lock and
// counts as a handler. Groups stay small so that idle threads still share the receivers.
// A coroutine opens one only between two of its suspensions, never across one. Nested
// ones leave the wake-ups to the outermost.
class WakeBatch {
 public:
  WakeBatch() noexcept;
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

 private:
  bool outer_;
};

class Parked {
 public:
  // The handler of `wait()`'s token, held as its own type: type-erased, each park would
  // cost an allocation, a cancellation state of its own and a call through a pointer.
  using Handler = asio::detail::as_tuple_handler<
      asio::detail::awaitable_handler<asio::any_io_executor, std::tuple<boost::system::error_code>>>;
  Parked(const asio::any_io_executor& ex, std::uint8_t tag)
      : ex_(ex), shard_(&ParkService::of(ex).shard()), tag_(tag) {}
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  // The park guard unlinks before the frame goes; a waiting record's frame is owned by
  // its own handler, so it cannot go while waiting.
  ~Parked() { assert(!linked_ && state_ != State::Waiting); }

  // The owner's use, e.g. a lock request's mode.
  [[nodiscard]] std::uint8_t tag() const { return tag_; }
  // Owner's mutex held.
  [[nodiscard]] bool linked() const { return linked_; }
  [[nodiscard]] bool signalled() const { return signalled_; }
  // Owner's mutex held: a record whose wait has ended, ready to wait again.
  void rearm();

  // Owner's mutex held, already unlinked. The coroutine's resumption is deferred to its
  // executor, never run inline, so signalling under the owner's mutex cannot re-enter
  // the owner. Deferred, it is a continuation of whatever signalled: from a thread of the
  // coroutine's own context it waits in that thread's private queue until the signaller's
  // step ends, so the wake-ups of one step reach the shared queue under one lock and wake
  // at most one idle thread.
  void signal();

  // The parked coroutine awaits this; it completes with channel_closed once `signal()`
  // has run, or with channel_cancelled when the wait is cancelled first.
  auto wait() {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          static_assert(std::is_same_v<decltype(handler), Handler>, "a park is awaited by a coroutine");
          // The coroutine's own slot: it is cleared when the coroutine resumes, while this
          // record (in the coroutine's frame) still lives.
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<CancelWait>(this);
          start_wait(std::move(handler));
        },
        token);
  }

 private:
  friend class ParkList;
  friend class ParkService;

  enum class State : std::uint8_t { Idle, Waiting, Signalled, Cancelled, Done };

  struct CancelWait {
    Parked* parked;
    void operator()(asio::cancellation_type type) const {
      if (type != asio::cancellation_type::none) parked->cancel();
    }
  };

  void start_wait(Handler&& handler);
  void cancel();
  // Ends the wait with `ec`, or, before it waits, leaves `before_wait` for it to find.
  void end_wait(State before_wait, boost::system::error_code ec);
  // Shard lock held: takes the handler and the record off the shard.
  void take(std::optional<Handler>& handler);
  // Queues the handler on the coroutine's executor; nothing of `this` is used after.
  void resume(Handler&& handler, boost::system::error_code ec);

  asio::any_io_executor ex_;
  ParkService::Shard* shard_;
  WakeRoom wake_room_;
  // Under the shard's mutex.
  std::optional<Handler> handler_;
  Parked* wait_prev_ = nullptr;
  Parked* wait_next_ = nullptr;
  State state_ = State::Idle;
  // Under the owner's mutex.
  Parked* prev_ = nullptr;
  Parked* next_ = nullptr;
  std::uint8_t tag_;
  bool linked_ = false;
  bool signalled_ = false;
};

// First-in first-out list of parked coroutines. Every member is called with the
// owner's mutex held.
class ParkList {
 public:
  ParkList() = default;
  ParkList(const ParkList&) = delete;
  ParkList& operator=(const ParkList&) = delete;
  ~ParkList() { assert(empty()); }  // each parked frame holds its owner alive

  [[nodiscard]] bool empty() const { return head_ == nullptr; }
  [[nodiscard]] Parked* front() const { return head_; }

  void push_back(Parked& p) {
    assert(!p.linked_);
    p.prev_ = tail_;
    p.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &p;
    tail_ = &p;
    p.linked_ = true;
  }

  void remove(Parked& p) {
    assert(p.linked_);
    (p.prev_ ? p.prev_->next_ : head_) = p.next_;
    (p.next_ ? p.next_->prev_ : tail_) = p.prev_;
    p.prev_ = p.next_ = nullptr;
    p.linked_ = false;
  }

  // Unlinks and wakes the first parked coroutine; false when none is parked.
  bool signal_one() {
    Parked* p = head_;
    if (p == nullptr) return false;
    remove(*p);
    p->signal();
    return true;
  }

  void signal_all() {
    while (signal_one()) {
    }
  }

  // For lists whose wake-ups only say "look again": a coroutine that leaves without
  // consuming its wake-up (it was cancelled) hands it to the next one, so that a value
  // meant for it is not left unseen while others wait.
  void abandon(Parked& p) {
    if (p.linked_) {
      remove(p);
    } else if (p.signalled_) {
      signal_one();
    }
  }

 private:
  Parked* head_ = nullptr;
  Parked* tail_ = nullptr;
};

// The end of a park_until wait.
enum class ParkEnd : std::uint8_t { Ready, Woken, Cancelled };

// Held while a coroutine waits on an owner's list: a coroutine that leaves without
// consuming its wake-up (cancelled, or its frame destroyed) lets the owner pass it on.
template <class Owner>
struct ParkGuard {
  Owner* owner;
  ParkList* list;
  Parked* parked;
  bool consumed = false;
  ~ParkGuard() {
    if (consumed) return;
    std::lock_guard lock(owner->mutex);
    owner->abandon(*parked, *list);
    assert(!parked->linked());
  }
};

// A wait's own end: Woken or Cancelled; any other error is thrown.
inline ParkEnd wait_outcome(const boost::system::error_code& ec) {
  if (!ec || ec == asio::experimental::error::channel_closed) return ParkEnd::Woken;
  if (ec == asio::experimental::error::channel_cancelled) return ParkEnd::Cancelled;
  throw boost::system::system_error(ec);
}

// The body of park_unless and park_until: with kThrow a cancelled wait throws
// operation_aborted and the result says whether the coroutine parked; without, the
// result is the ParkEnd.
template <bool kThrow, class Owner, class Ready>
asio::awaitable<std::conditional_t<kThrow, bool, ParkEnd>> park_with(std::shared_ptr<Owner> owner,
                                                                     ParkList Owner::*list, Ready ready,
                                                                     std::uint8_t tag) {
  const auto end = [](ParkEnd e) {
    if constexpr (kThrow) {
      if (e == ParkEnd::Cancelled) throw boost::system::system_error(asio::error::operation_aborted);
      return e == ParkEnd::Woken;
    } else {
      return e;
    }
  };
  Parked parked(co_await asio::this_coro::executor, tag);
  bool now = false;
  {
    std::lock_guard lock(owner->mutex);
    now = ready(*owner);
    if (!now) ((*owner).*list).push_back(parked);
  }
  if (now) co_return end(ParkEnd::Ready);

  ParkGuard<Owner> guard{owner.get(), &((*owner).*list), &parked};
  const auto woken = co_await parked.wait();
  if (wait_outcome(std::get<0>(woken)) == ParkEnd::Cancelled) co_return end(ParkEnd::Cancelled);
  // Woken, but cancelled before it could resume (typically the losing branch of `||`,
  // whose result would be thrown away): leave the wake-up, and whatever it announced,
  // to the others instead of taking it.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return end(ParkEnd::Cancelled);
  guard.consumed = true;
  co_return end(ParkEnd::Woken);
}

// Once `ready(*owner)` holds under `owner->mutex`, returns `take(*owner)` under the same
// lock, parking the calling coroutine on `owner->*list` while it does not: a loop of
// check and park_unless in one frame, the first check and the park sharing one lock. A
// cancelled wait throws operation_aborted and consumes no signal, as park_unless.
template <class Owner, class Ready, class Take>
auto park_take(std::shared_ptr<Owner> owner, ParkList Owner::*list, Ready ready, Take take, std::uint8_t tag = 0)
    -> asio::awaitable<std::invoke_result_t<Take&, Owner&>> {
  // One record for every round: most calls park once and take what woke them.
  Parked parked(co_await asio::this_coro::executor, tag);
  for (bool again = false;; again = true) {
    {
      std::lock_guard lock(owner->mutex);
      // Straight into the frame's result: a value held here too would make the frame
      // too large for the run time to recycle.
      if (ready(*owner)) co_return take(*owner);
      if (again) parked.rearm();
      ((*owner).*list).push_back(parked);
    }
    ParkGuard<Owner> guard{owner.get(), &((*owner).*list), &parked};
    const auto woken = co_await parked.wait();
    bool cancelled = wait_outcome(std::get<0>(woken)) == ParkEnd::Cancelled;
    if (!cancelled) {
      // As in park_with: a coroutine cancelled before it resumed leaves the wake-up.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      cancelled = state.cancelled() != asio::cancellation_type::none;
    }
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    guard.consumed = true;
  }
}

// Runs `ready(*owner)` under `owner->mutex`; when it is false, parks the calling
// coroutine on `owner->*list` (with `tag`) and returns once it is signalled. Returns
// whether the coroutine parked. A cancelled wait never consumes a signal, so the
// operations built on it can lose a `||` race without losing what they waited for.
//
// Owner needs `std::mutex mutex` and `void abandon(Parked&, ParkList&)`, which runs
// under the mutex when a parked coroutine leaves without consuming its signal: it was
// cancelled (the wait throws operation_aborted) or its frame is being destroyed.
template <class Owner, class Ready>
asio::awaitable<bool> park_unless(std::shared_ptr<Owner> owner, ParkList Owner::*list, Ready ready,
                                  std::uint8_t tag = 0) {
  return park_with<true>(std::move(owner), list, std::move(ready), tag);
}

// park_unless, but a cancelled wait ends as Cancelled instead of throwing: for a wait
// that loses a race on every round (a stop signal raced with each read), where the
// exception and its rethrow at each awaiting frame would be most of the race's cost.
template <class Owner, class Ready>
asio::awaitable<ParkEnd> park_until(std::shared_ptr<Owner> owner, ParkList Owner::*list, Ready ready,
                                    std::uint8_t tag = 0) {
  return park_with<false>(std::move(owner), list, std::move(ready), tag);
}

}  // namespace kyr::core::detail
