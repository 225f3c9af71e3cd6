/*
 * Renders the layer's error values as text and turns a caught exception into a JoinError; each
 * to_string picks its wording by kind and adds the detail, task name or count where that kind's
 * text uses one.
 */
#include "core/async/async_error.hpp"

#include <fmt/format.h>

namespace kyr::core {

std::string RuntimeError::to_string() const {
  switch (kind) {
    case Kind::ThreadSpawn:
      return fmt::format("failed to spawn thread: {}", detail);
    case Kind::ShuttingDown:
      return "the run time is shutting down";
  }
  return {};
}

std::string JoinError::to_string() const {
  // An unnamed task reads "task was aborted", one named "sync" reads "task 'sync' was aborted".
  const std::string who = task.empty() ? std::string("task") : fmt::format("task '{}'", task);
  switch (kind) {
    case Kind::Panicked:
      return fmt::format("{} failed: {}", who, detail);
    case Kind::Aborted:
      return fmt::format("{} was aborted", who);
    case Kind::TimedOut:
      return fmt::format("{} did not finish in time", who);
  }
  return {};
}

std::string describe_exception(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
  if (!error) return "no exception";
  try {
    // An exception_ptr cannot be inspected directly; rethrowing lets the handlers sort it by type.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

JoinError JoinError::from_exception(std::string task, const std::exception_ptr& error) {
  return panicked(std::move(task), describe_exception(error));
}

std::string RecvError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "channel is empty";
    case Kind::Closed:
      return "channel is closed";
    case Kind::Lagged:
      return fmt::format("receiver lagged behind and missed {} messages", missed);
  }
  return {};
}

}  // namespace kyr::core
