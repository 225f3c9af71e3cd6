#include "host/log_level_filter.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::host {

namespace log = core::log;

namespace {

void warn_if_no_level(const log::Filter& filter, std::string_view text, std::string_view source,
                      const WarningSink& warn) {
  if (filter.names_level()) return;
  warn(fmt::format("log filter {} from {} names no level, so only events of the targets it names are logged; "
                   "levels are trace, debug, info, warn, error, off",
                   core::debug_quote(text), source));
}

}  // namespace

log::Filter choose_log_filter(const HostConfig& config, const Environment& env, const WarningSink& warn) {
  if (auto directive = env.text("KYR_LOG_FILTER")) {
    if (auto parsed = log::Filter::parse(*directive)) {
      warn_if_no_level(*parsed, *directive, "KYR_LOG_FILTER", warn);
      return std::move(*parsed);
    }
  }
  if (auto parsed = log::Filter::parse(config.log_level)) {
    warn_if_no_level(*parsed, config.log_level, "the log level", warn);
    return std::move(*parsed);
  }
  return log::Filter(log::LevelFilter::Info);
}

}  // namespace kyr::host
