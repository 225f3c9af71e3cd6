#pragma once
// Where log events go once they have passed the filter.
#include <memory>
#include <vector>

#include "core/log/log_event.hpp"
#include "core/log/log_file.hpp"
#include "core/log/log_format.hpp"

namespace spdlog::sinks {
class sink;
}

namespace kyr::core::log {

// Receives every event that passed the filter. Called from any thread, possibly from
// several at once; must not log through the facade itself (the dispatcher holds its
// lock while it calls in).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void consume(const Event& event) = 0;
  virtual void flush() {}
};

// Formats each event as one text or JSON line and writes it, with a line end, to an
// spdlog sink. The spdlog sink's formatter is replaced by one that writes our finished
// lines unchanged.
class LineSink final : public EventSink {
 public:
  LineSink(LogFormat format, std::shared_ptr<spdlog::sinks::sink> out, bool color = false);

  [[nodiscard]] static std::shared_ptr<LineSink> to_stdout(LogFormat format, bool color);
  [[nodiscard]] static std::shared_ptr<LineSink> to_stderr(LogFormat format, bool color);
  // Appends to the log file, which the sink owns. Never coloured.
  [[nodiscard]] static std::shared_ptr<LineSink> to_file(LogFormat format, LogFile file);

  void consume(const Event& event) override;
  void flush() override;

 private:
  LogFormat format_;
  bool color_;
  std::shared_ptr<spdlog::sinks::sink> out_;
};

// Hands each event to every sink in turn, in their order.
class FanOutSink final : public EventSink {
 public:
  explicit FanOutSink(std::vector<std::shared_ptr<EventSink>> sinks) : sinks_(std::move(sinks)) {}

  void consume(const Event& event) override;
  void flush() override;

 private:
  std::vector<std::shared_ptr<EventSink>> sinks_;
};

}  // namespace kyr::core::log
