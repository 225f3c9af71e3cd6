#pragma once
// Structured logging facade: events with a level, a target, a fixed message and named
// fields, filtered per target and written as text or JSON lines.
//
//   KYR_LOG_INFO("kyr_host::config", "Loaded configuration", {{"path", p}, {"layers", 3}});
//   KYR_LOG_WARN("kyr_host", fmt::format("Failed to remove PID file: {}", err));
//
// The target must be a constant (a literal or a constexpr string_view). The level
// check runs before the message and the fields are evaluated, so a filtered-out call
// costs two relaxed atomic loads.
//
// Until an output is installed, events are kept in a bounded buffer (the first
// `kEarlyCapacity`) and replayed through the output's filter when it is installed, so
// that warnings issued while the configuration is read are not lost.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/log/log_error.hpp"
#include "core/log/log_event.hpp"
#include "core/log/log_filter.hpp"
#include "core/log/log_sink.hpp"
#include "core/common/result.hpp"

namespace kyr::core::log {

namespace detail {
// Bumped whenever any dispatcher's output changes; call sites cache against it.
inline constinit std::atomic<std::uint32_t> g_generation{1};
}  // namespace detail

inline constexpr std::size_t kEarlyCapacity = 10'000;

// The target of the facade's own events.
inline constexpr std::string_view kLogTarget = "kyr_core::common::log";

struct LogOutput {
  Filter filter;
  std::shared_ptr<EventSink> sink;
};

struct InstallOptions {
  // false: drop the events buffered before installation instead of replaying them.
  bool replay_early_events = true;
};

// Routes events to the installed output, or to the early buffer while none is installed.
// Thread-safe. The process uses one, `global()`; tests may build their own.
class Dispatcher {
 public:
  explicit Dispatcher(std::size_t early_capacity = kEarlyCapacity) : early_capacity_(early_capacity) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the output and replays (or drops) the buffered events. When buffered
  // events were lost to the bound, a warning with their number follows the replay.
  // Fails with AlreadyInstalled when an output is installed.
  ResultOf<void, LogError> install(LogOutput output, InstallOptions options = {});
  // Flushes and removes the output; later events are buffered again.
  void uninstall();
  [[nodiscard]] bool installed() const { return installed_.load(std::memory_order_acquire); }

  // True while no output is installed (the event will be buffered) or when the
  // installed filter lets it through.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // Passes the event on; re-checks the filter, so callers may skip `enabled`.
  void dispatch(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {});
  void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
  void flush();

  [[nodiscard]] std::size_t buffered() const;

 private:
  friend class CallSite;
  bool enabled_locked(Level level, std::string_view target) const;

  const std::size_t early_capacity_;
  mutable std::shared_mutex mutex_;  // guards output_; exclusive while installing
  LogOutput output_;
  std::atomic<bool> installed_{false};

  mutable std::mutex early_mutex_;  // taken under a shared `mutex_`
  std::vector<OwnedEvent> early_;
  std::size_t early_dropped_ = 0;
};

// The process-wide dispatcher that the macros use. Never destroyed, so logging from
// static destructors stays safe.
[[nodiscard]] Dispatcher& global();

// Installs the process-wide output.
inline ResultOf<void, LogError> install(LogOutput output, InstallOptions options = {}) {
  return global().install(std::move(output), options);
}

// Logs through the process-wide dispatcher with a target known only at run time.
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  auto& d = global();
  if (d.enabled(level, target)) d.dispatch(level, target, message, fields);
}

// One per macro call site: caches the filter's answer for its level and target until
// the global dispatcher's generation changes.
class CallSite {
 public:
  constexpr CallSite(Level level, std::string_view target) : level_(level), target_(target) {}

  [[nodiscard]] bool enabled() const {
    const auto generation = detail::g_generation.load(std::memory_order_acquire);
    const auto cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == generation) return (cached & 1U) != 0;
    return refresh();
  }
  [[nodiscard]] Level level() const { return level_; }
  [[nodiscard]] std::string_view target() const { return target_; }

 private:
  bool refresh() const;

  Level level_;
  std::string_view target_;
  // (generation << 1) | enabled; 0 never matches since generations start at 1.
  mutable std::atomic<std::uint32_t> cache_{0};
};

}  // namespace kyr::core::log

#define KYR_LOG(kyr_level_, kyr_target_, kyr_message_, ...)                                          \
  do {                                                                                                    \
    static constinit ::kyr::core::log::CallSite kyr_log_call_site_{(kyr_level_), (kyr_target_)};         \
    if (kyr_log_call_site_.enabled()) {                                                                   \
      ::kyr::core::log::global().dispatch(kyr_log_call_site_.level(), kyr_log_call_site_.target(),        \
                                          (kyr_message_)__VA_OPT__(, ) __VA_ARGS__);                     \
    }                                                                                                     \
  } while (false)

#define KYR_LOG_TRACE(target, message, ...) \
  KYR_LOG(::kyr::core::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KYR_LOG_DEBUG(target, message, ...) \
  KYR_LOG(::kyr::core::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KYR_LOG_INFO(target, message, ...) \
  KYR_LOG(::kyr::core::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KYR_LOG_WARN(target, message, ...) \
  KYR_LOG(::kyr::core::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KYR_LOG_ERROR(target, message, ...) \
  KYR_LOG(::kyr::core::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
