/*
 * Routes events to the one installed output or, while there is none, to a bounded in-memory buffer
 * that install can replay through the new output's filter. Dispatching and flushing share mutex_,
 * while install and uninstall take it exclusively, so an output cannot change in the middle of an
 * event. The lock order is mutex_ first, then early_mutex_. Each change of output bumps a global
 * generation, which makes call sites ask the filter again.
 */
#include "core/log/log.hpp"

#include <chrono>

namespace kyr::core::log {

ResultOf<void, LogError> Dispatcher::install(LogOutput output, InstallOptions options) {
  std::unique_lock lock(mutex_);
  if (installed_.load(std::memory_order_relaxed)) return fail(LogError(LogError::Kind::AlreadyInstalled));
  output_ = std::move(output);

  std::vector<OwnedEvent> early;
  std::size_t dropped = 0;
  {
    std::lock_guard early_lock(early_mutex_);
    // The swap empties the buffer even when replay is off; the unwanted events are then freed with
    // the local vector.
    early.swap(early_);
    dropped = std::exchange(early_dropped_, 0);
  }
  // Replaying under the exclusive lock keeps the early events ahead of any event that
  // another thread is about to dispatch.
  if (options.replay_early_events && output_.sink) {
    for (const auto& e : early) {
      if (!output_.filter.enabled(e.level, e.target)) continue;
      e.with_view([&](const Event& view) { output_.sink->consume(view); });
    }
    if (dropped > 0 && output_.filter.enabled(Level::Warn, kLogTarget)) {
      const Field fields[] = {{"dropped", dropped}, {"capacity", early_capacity_}};
      output_.sink->consume(Event{Level::Warn, kLogTarget, "Log events dropped before the log output was installed",
                                  fields, std::chrono::system_clock::now()});
    }
  }
  installed_.store(true, std::memory_order_release);
  detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

void Dispatcher::uninstall() {
  std::unique_lock lock(mutex_);
  if (!installed_.load(std::memory_order_relaxed)) return;
  if (output_.sink) output_.sink->flush();
  output_ = LogOutput{};
  installed_.store(false, std::memory_order_release);
  detail::g_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool Dispatcher::enabled_locked(Level level, std::string_view target) const {
  // With no output every level passes, since the event has to reach the early buffer and is
  // filtered only at replay.
  if (!installed_.load(std::memory_order_relaxed)) return true;
  return output_.sink != nullptr && output_.filter.enabled(level, target);
}

bool Dispatcher::enabled(Level level, std::string_view target) const {
  std::shared_lock lock(mutex_);
  return enabled_locked(level, target);
}

void Dispatcher::dispatch(Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields) {
  dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void Dispatcher::dispatch(Level level, std::string_view target, std::string_view message,
                          std::span<const Field> fields) {
  const Event event{level, target, message, fields, std::chrono::system_clock::now()};
  std::shared_lock lock(mutex_);
  if (installed_.load(std::memory_order_relaxed)) {
    // The sink runs with mutex_ held, so it must not log through this dispatcher itself:
    // std::shared_mutex is not recursive.
    if (output_.sink && output_.filter.enabled(level, target)) output_.sink->consume(event);
    return;
  }
  // Threads holding the shared lock can arrive here together, hence the second mutex. Still
  // holding mutex_ stops install from emptying the buffer between the check above and the append,
  // which would strand the event.
  std::lock_guard early_lock(early_mutex_);
  if (early_.size() < early_capacity_) {
    early_.emplace_back(event);
  } else {
    ++early_dropped_;
  }
}

void Dispatcher::flush() {
  std::shared_lock lock(mutex_);
  if (output_.sink) output_.sink->flush();
}

std::size_t Dispatcher::buffered() const {
  std::lock_guard early_lock(early_mutex_);
  return early_.size();
}

Dispatcher& global() {
  static auto* const dispatcher = new Dispatcher();
  return *dispatcher;
}

bool CallSite::refresh() const {
  auto& d = global();
  std::shared_lock lock(d.mutex_);
  // Read under the lock: install and uninstall bump the generation while holding it
  // exclusively, so this generation matches the output we test against.
  const auto generation = detail::g_generation.load(std::memory_order_acquire);
  const bool on = d.enabled_locked(level_, target_);
  // Generation and answer share one word, so a reader cannot see a mismatched pair: generation 3
  // with logging on is stored as 7, and 7 >> 1 gives 3 back.
  cache_.store((generation << 1) | (on ? 1U : 0U), std::memory_order_relaxed);
  return on;
}

}  // namespace kyr::core::log
