/*
 * Builds nested JSON values and checks which ones the depth limit of 32 refuses, along with the
 * error text and the logged warning.
 */
#include "core/validation/json_depth.hpp"

#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"

namespace kyr::core::validation {
namespace {

using Json = nlohmann::ordered_json;

// `levels` arrays one inside another around `inner`.
Json nested(std::size_t levels, Json inner) {
  for (std::size_t i = 0; i < levels; ++i) {
    Json outer = Json::array();
    // Moving instead of copying keeps deep nesting cheap; a copy would duplicate the whole value
    // at every level.
    outer.push_back(std::move(inner));
    inner = std::move(outer);
  }
  return inner;
}

TEST(CheckJsonDepthTest, DepthsAtAndPastTheLimit) {
  struct Case {
    Json value;
    // Depth the error must name; empty when the value is accepted.
    std::optional<std::size_t> refused_at;
  };
  // The outermost value is at depth 0, so the 1 inside 33 arrays is at depth 33. In the last case
  // the object is at 0, the arrays at 1 to 35, the inner object at 36 and its 1 at 37.
  const Case cases[] = {
      {Json(1), {}},
      {Json::array(), {}},
      {Json::object(), {}},
      {nested(32, 1), {}},
      {nested(33, 1), 33},
      // 40 arrays, the innermost empty.
      {nested(39, Json::array()), 39},
      {nested(32, Json::array()), {}},
      {nested(33, Json::array()), 33},
      // The scan stops at the first member past the limit: the deeper branch after it is not measured.
      {Json::array({nested(33, 1), nested(60, 1)}), 34},
      {Json{{"a", nested(35, Json::object({{"b", 1}}))}}, 37},
  };
  for (const auto& c : cases) {
    const auto r = check_json_depth(c.value);
    if (!c.refused_at) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Input validation failed for 'json': nesting depth " + std::to_string(*c.refused_at) + " exceeds limit 32");
  }
}

TEST(CheckJsonDepthTest, WarnsWithTheDepthFoundAndSurvivesVeryDeepValues) {
  // Capture has to start before the check runs, or the warning is missed.
  log::ScopedLogCapture logs;
  ASSERT_TRUE(logs.ok());
  const auto r = check_json_depth(nested(100000, 1));
  ASSERT_FALSE(r);
  const auto event = logs.sink().find("JSON depth exceeds limit");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->target, "kyr_core::validation");
  EXPECT_EQ(event->field("depth")->as_uint(), 100000U);
  EXPECT_EQ(event->field("max_depth")->as_uint(), 32U);
}

}  // namespace
}  // namespace kyr::core::validation
