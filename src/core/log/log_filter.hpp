#pragma once
// Level filter with per-target directives: "info", "kyr_core::mesh=debug,info".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log_error.hpp"
#include "core/log/log_event.hpp"
#include "core/common/result.hpp"

namespace kyr::core::log {

// The least severe level let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "trace", "debug", "info", "warn", "error" or "off", in any letter case.
[[nodiscard]] std::optional<LevelFilter> parse_level_filter(std::string_view text);
[[nodiscard]] constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// A list of directives separated by commas. Each directive is a bare level (the default
// for every target), `target=level`, or a bare `target` (everything from that target).
// A directive on a target also covers its sub-targets (`kyr_core::mesh` covers
// `kyr_core::mesh::raft`); the longest matching target wins, and a later directive on
// the same target replaces an earlier one. Targets no directive covers get the default
// level, or nothing when the filter has no bare level.
class Filter {
 public:
  // Lets every event through at `level` and above.
  explicit Filter(LevelFilter level) : default_(level) {}
  Filter() : Filter(LevelFilter::Info) {}

  [[nodiscard]] static ResultOf<Filter, LogError> parse(std::string_view text);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // The least severe level any target may log at: a quick rejection test.
  [[nodiscard]] LevelFilter max_level() const;
  // False when every directive is a bare target: such a filter sets no level, and
  // every target it does not name is silent.
  [[nodiscard]] bool names_level() const { return names_level_; }
  // The directives in their canonical form, most specific first, default last.
  [[nodiscard]] std::string to_string() const;

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  std::vector<Directive> directives_;  // longest target first
  std::optional<LevelFilter> default_;
  bool names_level_ = true;
};

}  // namespace kyr::core::log
