/*
 * Runs choose_log_filter over a table of configured levels and KYR_LOG_FILTER values, checking
 * both the filter it returns, compared in text form, and the warnings it passes to its callback.
 * Each row builds its own configuration and environment, so the rows don't depend on their order.
 */
#include "host/log_level_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::host {
namespace {

constexpr const char* kNoLevel =
    " names no level, so only events of the targets it names are logged; levels are trace, debug, info, warn, error, "
    "off";

TEST(ChooseLogFilterTest, FilterAndTheWarningForOneThatNamesNoLevel) {
  struct Case {
    const char* name;
    Environment::Vars env;
    const char* log_level;
    const char* filter;   // canonical form of the chosen filter
    std::string warning;  // empty: none
  };
  // The rows fix the precedence: a usable variable beats the configured level, a value that does
  // not parse ("a=loud") is passed over without a warning, and when nothing is usable the filter
  // is "info".
  const Case cases[] = {
      {"a level", {}, "warn", "warn", ""},
      {"a misspelt level reads as a target", {}, "warning", "warning=trace",
       std::string("log filter \"warning\" from the log level") + kNoLevel},
      {"target with a level", {}, "kyr_host=debug", "kyr_host=debug", ""},
      {"variable wins", {{"KYR_LOG_FILTER", "kyr_host"}}, "info", "kyr_host=trace",
       std::string("log filter \"kyr_host\" from KYR_LOG_FILTER") + kNoLevel},
      {"variable that does not parse", {{"KYR_LOG_FILTER", "a=loud"}}, "error", "error", ""},
      {"nothing parses", {}, "a=loud", "info", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfig config;
    config.log_level = c.log_level;
    std::vector<std::string> warnings;
    const auto filter = choose_log_filter(config, Environment(c.env),
                                          [&](std::string_view w) { warnings.emplace_back(w); });
    EXPECT_EQ(filter.to_string(), c.filter);
    // Comparing whole vectors also fails a row that warns twice.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace kyr::host
