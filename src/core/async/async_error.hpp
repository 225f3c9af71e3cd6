#pragma once
// Errors of the asynchronous run-time layer: building the run time, joining a task,
// and sending on or receiving from a channel.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace kyr::core {

// The run time or its blocking pool could not do what was asked.
class RuntimeError {
 public:
  enum class Kind : std::uint8_t {
    ThreadSpawn,   // the operating system refused a thread; `detail` holds its error text
    ShuttingDown,  // work was submitted after shutdown began
  };

  static RuntimeError thread_spawn(std::string os_error) { return {Kind::ThreadSpawn, std::move(os_error)}; }
  static RuntimeError shutting_down() { return {Kind::ShuttingDown, {}}; }

  [[nodiscard]] std::string to_string() const;

  Kind kind;
  std::string detail;
};

// Why waiting for a task (a background task or a blocking job) gave no normal end.
class JoinError {
 public:
  enum class Kind : std::uint8_t {
    Panicked,  // an exception escaped the task; `detail` holds its text
    Aborted,   // the task was aborted, or dropped before it ran
    TimedOut,  // a bounded wait elapsed; the task may still be running
  };

  static JoinError panicked(std::string task, std::string what) {
    return {Kind::Panicked, std::move(task), std::move(what)};
  }
  static JoinError aborted(std::string task) { return {Kind::Aborted, std::move(task), {}}; }
  static JoinError timed_out(std::string task) { return {Kind::TimedOut, std::move(task), {}}; }
  // Panicked, with the text of the exception (what() of a std::exception).
  static JoinError from_exception(std::string task, const std::exception_ptr& error);

  [[nodiscard]] std::string to_string() const;

  Kind kind;
  std::string task;  // the task's name; empty for blocking jobs
  std::string detail;
};

// The text of an exception: what() of a std::exception, else a fixed text.
std::string describe_exception(const std::exception_ptr& error);

// A value could not be sent; the value is handed back.
template <class T>
class SendError {
 public:
  enum class Kind : std::uint8_t {
    Full,    // the bounded queue holds its capacity
    Closed,  // the channel is closed or every receiver is gone
  };

  [[nodiscard]] std::string to_string() const {
    switch (kind) {
      case Kind::Full:
        return "channel is full";
      case Kind::Closed:
        return "channel is closed";
    }
    return {};
  }

  Kind kind;
  T value;
};

// Nothing was received.
class RecvError {
 public:
  enum class Kind : std::uint8_t {
    Empty,   // only from try_recv: nothing is waiting yet
    Closed,  // every sender is gone (or the channel was closed) and nothing is left
    Lagged,  // broadcast only: `missed` values were overwritten before this receiver read them
  };

  static RecvError empty() { return {Kind::Empty, 0}; }
  static RecvError closed() { return {Kind::Closed, 0}; }
  static RecvError lagged(std::uint64_t missed) { return {Kind::Lagged, missed}; }

  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const RecvError&, const RecvError&) = default;

  Kind kind;
  std::uint64_t missed;
};

}  // namespace kyr::core
