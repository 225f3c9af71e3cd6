#pragma once
// A sink that keeps events in memory, for tests that check what was logged.
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace kyr::core::log {

class CaptureSink final : public EventSink {
 public:
  void consume(const Event& event) override;

  [[nodiscard]] std::vector<OwnedEvent> events() const;
  // The first event with this message, if any.
  [[nodiscard]] std::optional<OwnedEvent> find(std::string_view message) const;
  [[nodiscard]] std::size_t count(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<OwnedEvent> events_;
};

// Installs a capture sink as the process-wide output for its lifetime. Events buffered
// before it (from earlier tests in the same process) are dropped, not replayed.
// Install fails only when another output is installed; `ok()` says whether it worked.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(Filter filter = Filter(LevelFilter::Trace));
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  [[nodiscard]] bool ok() const { return installed_; }
  [[nodiscard]] CaptureSink& sink() const { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  bool installed_ = false;
};

}  // namespace kyr::core::log
