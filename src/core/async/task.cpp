#include "core/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cassert>
#include <mutex>
#include <optional>

#include "core/async/async_log.hpp"
#include "core/async/race.hpp"
#include "core/async/wait_list.hpp"

namespace kyr::core {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
  TaskState(std::string n, CancellationToken t, asio::any_io_executor s)
      : name(std::move(n)), token(std::move(t)), strand(std::move(s)) {}

  const std::string name;
  const CancellationToken token;
  const asio::any_io_executor strand;

  std::mutex mutex;
  ParkList joiners;
  bool finished = false;
  bool abort_requested = false;
  std::optional<JoinError> error;  // set with `finished` when the end was not a return

  // Emitted on the strand only, and only before `finished`: the coroutine runs there too.
  asio::cancellation_signal abort_signal;

  void abandon(Parked& p, ParkList& list) { list.abandon(p); }

  ResultOf<void, JoinError> outcome_locked() const {
    assert(finished);
    if (error) return fail(*error);
    return {};
  }
};

}  // namespace detail

namespace {

using detail::TaskState;

// Keeps the callable (and so a lambda's captures) alive in this frame while its
// coroutine runs.
asio::awaitable<void> run_body(std::move_only_function<asio::awaitable<void>(CancellationToken)> body,
                               CancellationToken token) {
  co_await body(std::move(token));
}

// Completion of the task's coroutine, on its strand.
struct TaskDone {
  std::shared_ptr<TaskState> state;

  void operator()(const std::exception_ptr& error) const {
    std::optional<JoinError> end;
    {
      std::lock_guard lock(state->mutex);
      if (error) {
        // Whatever an aborted task throws on its way out is the abort's doing.
        end = state->abort_requested ? JoinError::aborted(state->name)
                                     : JoinError::from_exception(state->name, error);
        state->error = end;
      }
      state->finished = true;
      state->joiners.signal_all();
    }
    if (end && end->kind == JoinError::Kind::Panicked) {
      async_log(AsyncLogLevel::Error, kTaskLogTarget, fmt::format("Background task failed: {}", end->detail),
                state->name);
    }
  }
};

asio::awaitable<void> wait_finished(std::shared_ptr<TaskState> state) {
  // Joiners are signalled only at the end, so one wake-up is final.
  co_await detail::park_unless(state, &TaskState::joiners, [](TaskState& s) { return s.finished; });
}

asio::awaitable<bool> finished_within(std::shared_ptr<TaskState> state, TaskHandle::Duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first = co_await race(wait_finished(state), timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

ResultOf<void, JoinError> outcome(TaskState& state) {
  std::lock_guard lock(state.mutex);
  return state.outcome_locked();
}

void request_abort(const std::shared_ptr<TaskState>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->finished || state->abort_requested) return;
    state->abort_requested = true;
  }
  asio::post(state->strand, [state] {
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) return;
    }
    // On the strand: the coroutine is suspended, and it cannot finish concurrently.
    state->abort_signal.emit(asio::cancellation_type::all);
  });
}

asio::awaitable<ResultOf<void, JoinError>> join_task(std::shared_ptr<TaskState> state) {
  co_await wait_finished(state);
  co_return outcome(*state);
}

asio::awaitable<ResultOf<void, JoinError>> wait_task_for(std::shared_ptr<TaskState> state,
                                                         TaskHandle::Duration timeout) {
  const bool ended = co_await finished_within(state, timeout);
  if (!ended) co_return fail(JoinError::timed_out(state->name));
  co_return outcome(*state);
}

asio::awaitable<ResultOf<void, JoinError>> stop_task(std::shared_ptr<TaskState> state, TaskHandle::Duration timeout) {
  state->token.cancel();
  auto ended = co_await wait_task_for(state, timeout);
  if (ended || ended.error().kind != JoinError::Kind::TimedOut) co_return ended;
  async_log(AsyncLogLevel::Warn, kTaskLogTarget, "Background task timed out, aborting", state->name);
  request_abort(state);
  co_return fail(JoinError::aborted(state->name));
}

asio::awaitable<ResultOf<void, JoinError>> no_task() { co_return ResultOf<void, JoinError>{}; }

// On the run time's own executor, a strand of its concrete type: each time the strand
// schedules itself it then does so directly, not through the type-erased executor.
asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace

TaskHandle launch_task(asio::any_io_executor ex, std::string name, CancellationToken token,
                       std::move_only_function<asio::awaitable<void>(CancellationToken)> body) {
  auto state = std::make_shared<TaskState>(std::move(name), token, task_strand(ex));
  asio::co_spawn(state->strand, run_body(std::move(body), std::move(token)),
                 asio::bind_cancellation_slot(state->abort_signal.slot(), TaskDone{state}));
  return TaskHandle(std::move(state));
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    release_check();
    state_ = std::move(other.state_);
    released_ = std::exchange(other.released_, false);
  }
  return *this;
}

TaskHandle::~TaskHandle() { release_check(); }

void TaskHandle::release_check() {
  if (!state_ || released_ || is_finished()) return;
  // Every running task must be stopped in its place in the shutdown order, or detached
  // on purpose; a silently dropped handle hides a task that outlives its owner.
  async_log(AsyncLogLevel::Error, kTaskLogTarget, "Background task handle dropped while the task runs", state_->name);
  assert(!"background task handle dropped while the task runs");
}

const std::string& TaskHandle::name() const {
  assert(state_);
  return state_->name;
}

const CancellationToken& TaskHandle::token() const {
  assert(state_);
  return state_->token;
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void TaskHandle::abort() {
  if (!state_) return;
  released_ = true;
  request_abort(state_);
}

void TaskHandle::detach() { released_ = true; }

asio::awaitable<ResultOf<void, JoinError>> TaskHandle::join() {
  if (!state_) return no_task();
  released_ = true;
  return join_task(state_);
}

asio::awaitable<ResultOf<void, JoinError>> TaskHandle::wait_for(Duration timeout) {
  if (!state_) return no_task();
  released_ = true;
  return wait_task_for(state_, timeout);
}

asio::awaitable<ResultOf<void, JoinError>> TaskHandle::stop(Duration timeout) {
  if (!state_) return no_task();
  released_ = true;
  return stop_task(state_, timeout);
}

}  // namespace kyr::core
