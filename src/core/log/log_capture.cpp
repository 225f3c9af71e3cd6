/*
 * Keeps owned copies of logged events in a mutex-guarded vector, and ties a capture sink to the
 * process-wide dispatcher for the lifetime of a scope object.
 */
#include "core/log/log_capture.hpp"

#include <algorithm>

namespace kyr::core::log {

void CaptureSink::consume(const Event& event) {
  // The texts are copied before the lock is taken, so threads logging at once wait only for the
  // push.
  OwnedEvent owned(event);
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(owned));
}

std::vector<OwnedEvent> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<OwnedEvent> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(events_.begin(), events_.end(), [&](const OwnedEvent& e) { return e.message == message; });
  if (it == events_.end()) return std::nullopt;
  return *it;
}

std::size_t CaptureSink::count(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const OwnedEvent& e) { return e.message == message; }));
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedLogCapture::ScopedLogCapture(Filter filter) {
  installed_ = global().install(LogOutput{std::move(filter), sink_}, InstallOptions{.replay_early_events = false})
                   .has_value();
}

ScopedLogCapture::~ScopedLogCapture() {
  // A capture whose install failed must leave the output alone, because it belongs to someone
  // else.
  if (installed_) global().uninstall();
}

}  // namespace kyr::core::log
