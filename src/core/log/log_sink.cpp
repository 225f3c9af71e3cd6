#include "core/log/log_sink.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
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
