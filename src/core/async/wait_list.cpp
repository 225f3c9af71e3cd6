#include "core/async/wait_list.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <utility>
#include <vector>

namespace kyr::core::detail {

namespace {

// Changes whenever a service goes, so a memo can never name a destroyed one (a new
// context may reuse the old one's address).
std::atomic<std::uint64_t> g_service_epoch{1};
std::atomic<std::size_t> g_next_thread_shard{0};

struct ServiceMemo {
  asio::execution_context* context = nullptr;
  ParkService* service = nullptr;
  std::uint64_t epoch = 0;
};
thread_local ServiceMemo t_memo;
thread_local const std::size_t t_shard = g_next_thread_shard.fetch_add(1, std::memory_order_relaxed);

const boost::system::error_code kWoken = asio::experimental::error::channel_closed;
const boost::system::error_code kCancelled = asio::experimental::error::channel_cancelled;

}  // namespace

ParkService::~ParkService() { g_service_epoch.fetch_add(1, std::memory_order_acq_rel); }

ParkService& ParkService::of(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  const std::uint64_t epoch = g_service_epoch.load(std::memory_order_acquire);
  if (t_memo.context == &context && t_memo.epoch == epoch) return *t_memo.service;
  ParkService& service = asio::use_service<ParkService>(context);
  t_memo = ServiceMemo{&context, &service, epoch};
  return service;
}

ParkService::Shard& ParkService::shard() { return shards_[t_shard % kShards]; }

void ParkService::shutdown() {
  for (Shard& shard : shards_) {
    for (;;) {
      std::optional<Parked::Handler> handler;
      {
        std::lock_guard lock(shard.mutex);
        shard.shut = true;
        if (shard.head == nullptr) break;
        shard.head->take(handler);
      }
      // The handler (and the coroutine it owns) goes here, outside the lock: destroying
      // the coroutine may wake or destroy other waits.
    }
  }
}

void Parked::take(std::optional<Handler>& handler) {
  (wait_prev_ ? wait_prev_->wait_next_ : shard_->head) = wait_next_;
  if (wait_next_) wait_next_->wait_prev_ = wait_prev_;
  wait_prev_ = wait_next_ = nullptr;
  state_ = State::Done;
  handler.emplace(std::move(*handler_));
  handler_.reset();
}

// A resumption whose operation the run time builds in the record's room. Its allocator
// is its own (no binder), so the run time hands it to the executor as it is, with no
// dispatcher around it.
namespace {

struct Resumption {
  Parked::Handler handler;
  boost::system::error_code ec;
  WakeRoom* room;

  using allocator_type = WakeRoomAllocator<void>;
  [[nodiscard]] allocator_type get_allocator() const noexcept { return allocator_type(room); }
  void operator()() { std::move(handler)(ec); }
};

// The run time's own executor types, as a coroutine's executor holds them: handed the
// resumption directly, they build its operation with the resumption's allocator. So is
// a task's strand: through the type-erased executor, each of the properties a deferral
// asks for would copy the strand to the heap. Any other executor takes its usual road.
template <class Executor>
bool defer_on(const asio::any_io_executor& ex, Resumption& fn) {
  const auto* target = ex.target<Executor>();
  if (target == nullptr) return false;
  asio::defer(*target, std::move(fn));
  return true;
}

// The wake-ups held by the thread's open batch, by context. A group runs its
// resumptions in signal order; one that throws leaves the rest queued again, as they
// were before it ran.
struct ResumeGroup {
  std::vector<Resumption> each;
  void operator()() {
    for (std::size_t i = 0; i < each.size(); ++i) {
      try {
        std::move(each[i])();
      } catch (...) {
        requeue(i + 1);
        throw;
      }
    }
  }
  void requeue(std::size_t from);
  asio::io_context* context = nullptr;
};

// Resumptions per queued operation.
constexpr std::size_t kWakeGroup = 32;

struct HeldWakes {
  asio::io_context* context;
  std::vector<Resumption> waiting;
};

struct OpenBatch {
  bool open = false;
  std::vector<HeldWakes> by_context;  // almost always one
};
thread_local OpenBatch t_batch;

void post_group(asio::io_context& context, std::vector<Resumption>&& group) noexcept {
  try {
    asio::post(context.get_executor(), ResumeGroup{std::move(group), &context});
    return;
  } catch (...) {
  }
  // No memory for the group: each goes as it would without a batch, taking none.
  for (auto& fn : group) asio::defer(context.get_executor(), std::move(fn));
}

void ResumeGroup::requeue(std::size_t from) {
  if (from >= each.size()) return;
  std::vector<Resumption> rest;
  try {
    rest.reserve(each.size() - from);
    for (std::size_t k = from; k < each.size(); ++k) rest.push_back(std::move(each[k]));
  } catch (...) {
    for (std::size_t k = from; k < each.size(); ++k) asio::defer(context->get_executor(), std::move(each[k]));
    return;
  }
  post_group(*context, std::move(rest));
}

// Holds `fn` in the open batch when its coroutine runs on a plain executor of an
// io_context; a strand's wake-up must go through its strand.
template <class Executor>
bool hold(const asio::any_io_executor& ex, Resumption& fn) {
  const auto* target = ex.target<Executor>();
  if (target == nullptr) return false;
  auto* context = &target->context();
  try {
    for (auto& held : t_batch.by_context) {
      if (held.context != context) continue;
      held.waiting.push_back(std::move(fn));
      if (held.waiting.size() >= kWakeGroup) post_group(*context, std::exchange(held.waiting, {}));
      return true;
    }
    auto& held = t_batch.by_context.emplace_back(HeldWakes{context, {}});
    held.waiting.reserve(kWakeGroup);
    held.waiting.push_back(std::move(fn));
  } catch (...) {
    return false;  // no room to hold it: it goes its own way
  }
  return true;
}

}  // namespace

WakeBatch::WakeBatch() noexcept : outer_(!t_batch.open) { t_batch.open = true; }

WakeBatch::~WakeBatch() {
  if (!outer_) return;
  t_batch.open = false;
  for (auto& held : t_batch.by_context) {
    if (!held.waiting.empty()) post_group(*held.context, std::exchange(held.waiting, {}));
  }
  t_batch.by_context.clear();
}

void Parked::resume(Handler&& handler, boost::system::error_code ec) {
  Resumption fn{std::move(handler), ec, &wake_room_};
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (t_batch.open && (hold<Plain>(ex_, fn) || hold<Tracked>(ex_, fn))) return;
  if (defer_on<Plain>(ex_, fn) || defer_on<Tracked>(ex_, fn) || defer_on<asio::strand<Plain>>(ex_, fn) ||
      defer_on<asio::strand<asio::any_io_executor>>(ex_, fn)) {
    return;
  }
  asio::defer(ex_, std::move(fn));
}

void Parked::signal() {
  assert(!linked_ && !signalled_);
  signalled_ = true;
  end_wait(State::Signalled, kWoken);
}

void Parked::cancel() { end_wait(State::Cancelled, kCancelled); }

void Parked::rearm() {
  assert(!linked_);
  signalled_ = false;
  std::lock_guard lock(shard_->mutex);
  assert(state_ != State::Waiting);
  // A cancellation that comes in from now on ends the next wait, as for a new record.
  state_ = State::Idle;
}

void Parked::end_wait(State before_wait, boost::system::error_code ec) {
  std::optional<Handler> handler;
  {
    std::lock_guard lock(shard_->mutex);
    if (state_ == State::Idle) {
      state_ = before_wait;  // start_wait sees it
      return;
    }
    if (state_ != State::Waiting) return;
    take(handler);
  }
  // The handler owns this record's frame: nothing of `this` is used once it is handed on.
  resume(std::move(*handler), ec);
}

void Parked::start_wait(Handler&& handler) {
  boost::system::error_code ec;
  {
    std::lock_guard lock(shard_->mutex);
    if (state_ == State::Idle && !shard_->shut) {
      handler_.emplace(std::move(handler));
      wait_next_ = shard_->head;
      if (wait_next_) wait_next_->wait_prev_ = this;
      shard_->head = this;
      state_ = State::Waiting;
      return;
    }
    // Signalled or cancelled before it waited; or the context is going, whose queue
    // destroys the resumption unrun.
    ec = state_ == State::Signalled ? kWoken : kCancelled;
    state_ = State::Done;
  }
  resume(std::move(handler), ec);
}

}  // namespace kyr::core::detail
