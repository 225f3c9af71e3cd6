#include "core/log/log_filter.hpp"

#include <gtest/gtest.h>

namespace kyr::core::log {
namespace {

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool expected;
};

TEST(LogFilterTest, DirectivesDecidePerTarget) {
  const FilterCase cases[] = {
      {"info", Level::Info, "kyr_host", true},
      {"info", Level::Debug, "kyr_host", false},
      {"info", Level::Error, "kyr_core::mesh::raft", true},
      {"WARN", Level::Warn, "kyr_host", true},
      {"WARN", Level::Info, "kyr_host", false},
      {"off", Level::Error, "kyr_host", false},
      {"trace", Level::Trace, "anything", true},
      // A directive covers its target and the targets below it, by whole path segments.
      {"kyr_core::mesh=debug,info", Level::Debug, "kyr_core::mesh", true},
      {"kyr_core::mesh=debug,info", Level::Debug, "kyr_core::mesh::runtime_mesh", true},
      {"kyr_core::mesh=debug,info", Level::Debug, "kyr_core::meshy", false},
      {"kyr_core::mesh=debug,info", Level::Debug, "kyr_core", false},
      {"kyr_core::mesh=debug,info", Level::Info, "kyr_host::config", true},
      // The most specific directive wins, whatever the order.
      {"kyr_core=warn,kyr_core::mesh=trace", Level::Trace, "kyr_core::mesh::transport", true},
      {"kyr_core::mesh=trace,kyr_core=warn", Level::Trace, "kyr_core::mesh::transport", true},
      {"kyr_core::mesh=trace,kyr_core=warn", Level::Info, "kyr_core::registry", false},
      {"kyr_core::mesh=trace,kyr_core=warn", Level::Warn, "kyr_core::registry", true},
      {"kyr_core=error,debug", Level::Warn, "kyr_core::registry", false},
      // A more specific directive can also silence.
      {"kyr_core::mesh=off,trace", Level::Error, "kyr_core::mesh::raft", false},
      // Without a bare level, targets no directive covers log nothing.
      {"kyr_core=warn", Level::Error, "kyr_host", false},
      // A bare target lets everything from it through.
      {"kyr_core::mesh", Level::Trace, "kyr_core::mesh::raft", true},
      {"kyr_core::mesh", Level::Error, "kyr_host", false},
      // Later directives replace earlier ones for the same target, and the last bare level counts.
      {"kyr_a=debug,kyr_a=error", Level::Warn, "kyr_a", false},
      {"debug,warn", Level::Info, "kyr_host", false},
      // Blanks around directives and empty directives are ignored.
      {" debug , kyr_x = error ,, ", Level::Debug, "kyr_host", true},
      {" debug , kyr_x = error ,, ", Level::Warn, "kyr_x::y", false},
      // Module names with hyphens and dots are targets too.
      {"my-module.v2=debug", Level::Debug, "my-module.v2", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter << ": " << filter.error().to_string();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.expected)
        << "filter '" << c.filter << "' level " << level_name(c.level) << " target " << c.target;
  }
}

TEST(LogFilterTest, RejectsFiltersThatDoNotParse) {
  const char* bad[] = {"", " , ", "kyr=loud", "=debug", "kyr_core=", "a b", "kyr=debug=x", "[span]=info",
                       "kyr_core{x}=debug"};
  for (const char* text : bad) {
    auto filter = Filter::parse(text);
    ASSERT_FALSE(filter.has_value()) << "'" << text << "' parsed as " << filter->to_string();
    EXPECT_EQ(filter.error().kind(), LogError::Kind::InvalidFilter);
    EXPECT_TRUE(filter.error().to_string().starts_with("invalid log filter: ")) << filter.error().to_string();
  }
}

TEST(LogFilterTest, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("info")->max_level(), LevelFilter::Info);
  EXPECT_EQ(Filter::parse("kyr_core::mesh=trace,warn")->max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("kyr_core=error")->max_level(), LevelFilter::Error);
  EXPECT_EQ(Filter::parse("off")->max_level(), LevelFilter::Off);
}

TEST(LogFilterTest, CanonicalFormListsMostSpecificFirst) {
  EXPECT_EQ(Filter::parse("Info, kyr_core=WARN ,kyr_core::mesh=debug")->to_string(),
            "kyr_core::mesh=debug,kyr_core=warn,info");
}

}  // namespace
}  // namespace kyr::core::log
