#pragma once
// Background tasks: a coroutine started with a cancellation token, owned by a handle
// through which it is stopped with a bounded wait, or aborted.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/async/async_error.hpp"
#include "core/async/cancellation.hpp"
#include "core/common/result.hpp"

namespace kyr::core {

namespace detail {
struct TaskState;
}

// Ends of waiting on a task, as ResultOf<void, JoinError>:
//   success           the task returned;
//   Panicked          an exception escaped it (text in the error);
//   Aborted           it was aborted (by abort(), or by stop() after its time-out);
//   TimedOut          wait_for() only: the wait elapsed, the task may still run.
//
// A handle must be dealt with before it is dropped: joined, waited on, stopped, aborted
// or detached. Dropping it otherwise is a bug (asserted in debug builds, logged always);
// the task is then left running, as with detach().
class TaskHandle {
 public:
  using Duration = std::chrono::steady_clock::duration;

  TaskHandle() = default;
  TaskHandle(TaskHandle&& other) noexcept
      : state_(std::move(other.state_)), released_(std::exchange(other.released_, false)) {}
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  ~TaskHandle();

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }
  [[nodiscard]] const std::string& name() const;
  // The token the task was started with.
  [[nodiscard]] const CancellationToken& token() const;
  [[nodiscard]] bool is_finished() const;

  // Forced end, from any thread: the task's coroutine is cancelled at the await it is
  // suspended in, or at its next await; the operation there throws operation_aborted.
  // A task busy without awaiting cannot be stopped until it awaits. Returns at once.
  void abort();
  // Gives up ownership: the task runs on and nobody joins it.
  void detach();

  // Waits for the task's end, however long it takes.
  boost::asio::awaitable<ResultOf<void, JoinError>> join();
  // Waits at most `timeout`; on time-out the task is left running (TimedOut).
  boost::asio::awaitable<ResultOf<void, JoinError>> wait_for(Duration timeout);
  // Cancels the token and waits at most `timeout` for the task to end; on time-out logs
  // "Background task timed out, aborting" (warn), aborts it and reports Aborted without
  // waiting further.
  boost::asio::awaitable<ResultOf<void, JoinError>> stop(Duration timeout);

 private:
  friend TaskHandle launch_task(boost::asio::any_io_executor, std::string, CancellationToken,
                                std::move_only_function<boost::asio::awaitable<void>(CancellationToken)>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  void release_check();

  std::shared_ptr<detail::TaskState> state_;
  bool released_ = false;  // joined, waited on, stopped, aborted or detached
};

// Starts `body(token)` on a strand of `ex`. The callable is kept alive until the
// coroutine ends, so a lambda's captures stay valid.
TaskHandle launch_task(boost::asio::any_io_executor ex, std::string name, CancellationToken token,
                       std::move_only_function<boost::asio::awaitable<void>(CancellationToken)> body);

template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&, CancellationToken>
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, std::string name, CancellationToken token, F body) {
  return launch_task(ex, std::move(name), std::move(token), std::move(body));
}

// With a fresh token of its own.
template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&, CancellationToken>
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, std::string name, F body) {
  return launch_task(ex, std::move(name), CancellationToken{}, std::move(body));
}

}  // namespace kyr::core
