#include "core/log/log_sink.hpp"

#include <unistd.h>

#include <cerrno>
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

// Whole lines to a file descriptor it owns. A failed write is dropped: there is nowhere
// left to report it, and standard output still has the line.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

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
  out_->set_formatter(std::make_unique<PassThroughFormatter>());
}

std::shared_ptr<LineSink> LineSink::to_stdout(LogFormat format, bool color) {
  return std::make_shared<LineSink>(format, std::make_shared<spdlog::sinks::stdout_sink_mt>(), color);
}

std::shared_ptr<LineSink> LineSink::to_stderr(LogFormat format, bool color) {
  return std::make_shared<LineSink>(format, std::make_shared<spdlog::sinks::stderr_sink_mt>(), color);
}

std::shared_ptr<LineSink> LineSink::to_fd(LogFormat format, int fd) {
  return std::make_shared<LineSink>(format, std::make_shared<FdSink>(fd), false);
}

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
