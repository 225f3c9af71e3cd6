#pragma once
// Lets a thread outside a run time (an engine thread) hand work to the run time's
// io_context only while that io_context exists: the gate closes as the io_context is
// destroyed, before its handlers go, and a post under the gate can never race it.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <shared_mutex>

namespace kyr::core {

class ExecutorGate {
 public:
  // Runs `post` (which hands work to the gate's io_context) unless the io_context is
  // gone or going; false then, and `post` did not run.
  template <class F>
  bool run_if_open(F&& post) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    post();
    return true;
  }
  // Waits for posts in progress; none runs after it.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }
  [[nodiscard]] bool closed() const {
    std::shared_lock lock(mutex_);
    return closed_;
  }

 private:
  mutable std::shared_mutex mutex_;
  bool closed_ = false;
};

// The gate of the io_context behind `executor`, made on first use. Must be called while
// that io_context is alive; the gate itself may outlive it. Null for an empty executor
// or one without an execution context.
std::shared_ptr<ExecutorGate> executor_gate(const boost::asio::any_io_executor& executor);

}  // namespace kyr::core
