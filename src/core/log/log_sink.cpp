/*
 * Carries finished log lines to spdlog sinks, using spdlog for destinations and locking but not
 * for layout. LineSink builds the whole line, wraps it in a log_msg and hands it on; the formatter
 * installed at construction copies the payload and adds the line end. FileSink puts a LogFile
 * behind the same spdlog interface, and FanOutSink repeats each call across its sinks.
 */
#include "core/log/log_sink.hpp"

#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kyr::core::log {

namespace {

// Our lines are complete when they reach spdlog; it only adds the line end.
class PassThroughFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PassThroughFormatter>();
  }
};

// Whole lines to a log file, which keeps itself within its size.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(LogFile file) : file_(std::move(file)) {}

 protected:
  // base_sink calls this with its mutex held, so writes from several threads reach the file one at
  // a time. Each line goes out in one call, line end included.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_.write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  LogFile file_;
};

// The level only labels the message; the pass-through formatter does not read it.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

}  // namespace

LineSink::LineSink(LogFormat format, std::shared_ptr<spdlog::sinks::sink> out, bool color)
    : format_(format), color_(color && format == LogFormat::Text), out_(std::move(out)) {
  // `out` must not be null. The formatter belongs to the spdlog sink, so anyone sharing that sink
  // gets this layout too.
  out_->set_formatter(std::make_unique<PassThroughFormatter>());
}

std::shared_ptr<LineSink> LineSink::to_stdout(LogFormat format, bool color) {
  return std::make_shared<LineSink>(format, std::make_shared<spdlog::sinks::stdout_sink_mt>(), color);
}

std::shared_ptr<LineSink> LineSink::to_stderr(LogFormat format, bool color) {
  return std::make_shared<LineSink>(format, std::make_shared<spdlog::sinks::stderr_sink_mt>(), color);
}

std::shared_ptr<LineSink> LineSink::to_file(LogFormat format, LogFile file) {
  return std::make_shared<LineSink>(format, std::make_shared<FileSink>(std::move(file)), false);
}

// Entries must not be null, and an exception from one sink ends the loop before the later ones.
void FanOutSink::consume(const Event& event) {
  for (const auto& sink : sinks_) sink->consume(event);
}

void FanOutSink::flush() {
  for (const auto& sink : sinks_) sink->flush();
}

void LineSink::consume(const Event& event) {
  fmt::memory_buffer line;
  if (format_ == LogFormat::Json) {
    format_json(event, line);
  } else {
    format_text(event, color_, line);
  }
  // log_msg holds a view of `line`, not a copy, so the buffer must outlive the log call.
  const spdlog::details::log_msg msg(event.timestamp, spdlog::source_loc{}, spdlog::string_view_t{},
                                     to_spdlog(event.level),
                                     spdlog::string_view_t(line.data(), line.size()));
  try {
    out_->log(msg);
  } catch (...) {
    // A failed write to the log destination must not take the caller down; there is
    // nowhere left to report it.
  }
}

void LineSink::flush() {
  try {
    out_->flush();
  } catch (...) {
  }
}

}  // namespace kyr::core::log
