/*
 * Parses a comma-separated list of directives into a filter and answers whether an event's level
 * passes for its target. A directive is a bare level (the default), a target=level pair or a bare
 * target. Parsing merges repeated targets and sorts the directives by target length, and the
 * lookup relies on that order to stop at the first match. Targets that no directive covers fall
 * back to the default, or are off without one.
 */
#include "core/log/log_filter.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kyr::core::log {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Targets are module paths (`kyr_core::mesh::runtime_mesh`) or module names.
bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // What follows the prefix must be empty or start a new path segment: "kyr_core" covers
  // "kyr_core::mesh" but not "kyr_core_x".
  const auto rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

std::string_view filter_name(LevelFilter level) {
  switch (level) {
    case LevelFilter::Trace:
      return "trace";
    case LevelFilter::Debug:
      return "debug";
    case LevelFilter::Info:
      return "info";
    case LevelFilter::Warn:
      return "warn";
    case LevelFilter::Error:
      return "error";
    case LevelFilter::Off:
      return "off";
  }
  return "off";
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr LevelFilter all[] = {LevelFilter::Trace, LevelFilter::Debug, LevelFilter::Info,
                                        LevelFilter::Warn,  LevelFilter::Error, LevelFilter::Off};
  for (auto level : all) {
    if (iequals(text, filter_name(level))) return level;
  }
  return std::nullopt;
}

ResultOf<Filter, LogError> Filter::parse(std::string_view text) {
  Filter filter;
  // Without a bare level the default stays empty, so "kyr_core=debug" alone turns off every target
  // outside kyr_core.
  filter.default_.reset();
  filter.names_level_ = false;
  bool any = false;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    // With no comma left, substr(0, npos) takes the whole remainder. Empty items are skipped, so
    // "info,," parses like "info", while a text of only commas and blanks fails below.
    const auto item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      any = true;
      std::string_view target;
      std::optional<LevelFilter> level;
      // The split is at the first '=', so in "a=b=info" the level text is "b=info" and the
      // directive is rejected as an unknown level.
      if (const auto eq = item.find('='); eq != std::string_view::npos) {
        target = trim(item.substr(0, eq));
        const auto level_text = trim(item.substr(eq + 1));
        level = parse_level_filter(level_text);
        filter.names_level_ = true;
        if (!level) {
          return fail(LogError(LogError::Kind::InvalidFilter,
                               fmt::format("unknown level '{}' in directive '{}'", level_text, item)));
        }
        if (!valid_target(target)) {
          return fail(LogError(LogError::Kind::InvalidFilter, fmt::format("invalid target in directive '{}'", item)));
        }
      } else if ((level = parse_level_filter(item))) {
        // Level names are tried before targets, so a bare "debug" sets the default; a target of
        // that name needs the form "debug=info". The last bare level wins.
        filter.default_ = level;
        filter.names_level_ = true;
      } else if (valid_target(item)) {
        // A bare target lets everything through for it: "kyr_core" means the same level as
        // "kyr_core=trace".
        target = item;
        level = LevelFilter::Trace;
      } else {
        return fail(LogError(LogError::Kind::InvalidFilter, fmt::format("invalid directive '{}'", item)));
      }
      if (!target.empty()) {
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
          // A repeated target keeps one entry with the last level given, so "a=warn,a=debug"
          // leaves a=debug.
          same->level = *level;
        } else {
          filter.directives_.push_back(Directive{std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return fail(LogError(LogError::Kind::InvalidFilter, "no directives"));
  // Longest target first makes the first covering directive the most specific. With
  // "a=warn,a::b=debug", the target a::b::c meets a::b before a and gets debug.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match decides alone, even when it rejects the event; shorter directives and the
    // default are not consulted.
    if (covers(d.target, target)) return passes(level, d.level);
  }
  return default_ && passes(level, *default_);
}

LevelFilter Filter::max_level() const {
  // Taking the minimum finds the most verbose level only while the LevelFilter values rise from
  // Trace to Off.
  auto most = default_.value_or(LevelFilter::Off);
  for (const auto& d : directives_) most = std::min(most, d.level);
  return most;
}

std::string Filter::to_string() const {
  std::string out;
  // Directives come out in their sorted order with the default last: "info,a=warn,a::b=debug"
  // prints as "a::b=debug,a=warn,info".
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}={}", d.target, filter_name(d.level));
  }
  if (default_) {
    if (!out.empty()) out += ',';
    out += filter_name(*default_);
  }
  return out;
}

}  // namespace kyr::core::log
