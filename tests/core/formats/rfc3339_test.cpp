/*
 * Checks format_rfc3339 on nanosecond UTC times: the length of the fraction, the two ways of
 * writing a zero offset, a leap day, the epoch and the nanosecond before it.
 */
#include "core/formats/rfc3339.hpp"

#include <gtest/gtest.h>

namespace kyr::core {
namespace {

using namespace std::chrono;

// A fraction is written in groups of three digits, and a zero fraction drops the point as well:
// 500ms gives .500, 1us gives .000001, and 100'000'001ns needs nine digits.
TEST(Rfc3339Test, FractionHasTheFewestOfZeroThreeSixOrNineDigits) {
  const auto base = sys_days{year{2025} / 1 / 2} + 3h + 4min + 5s;
  const struct {
    nanoseconds sub;
    const char* z;
  } cases[] = {
      {0ns, "2025-01-02T03:04:05Z"},
      {500ms, "2025-01-02T03:04:05.500Z"},
      {250ms, "2025-01-02T03:04:05.250Z"},
      {1ms, "2025-01-02T03:04:05.001Z"},
      {123456us, "2025-01-02T03:04:05.123456Z"},
      {1us, "2025-01-02T03:04:05.000001Z"},
      {1ns, "2025-01-02T03:04:05.000000001Z"},
      {999999999ns, "2025-01-02T03:04:05.999999999Z"},
      {100'000'001ns, "2025-01-02T03:04:05.100000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.z);
    EXPECT_EQ(format_rfc3339(base + c.sub, UtcOffsetForm::Z), c.z);
    std::string plus = c.z;
    // The two forms differ in the suffix alone, so a row's z has to end in a single Z for this
    // swap to work.
    plus.replace(plus.size() - 1, 1, "+00:00");
    EXPECT_EQ(format_rfc3339(base + c.sub, UtcOffsetForm::PlusZero), plus);
  }
  EXPECT_EQ(format_rfc3339(UtcNanos{}, UtcOffsetForm::Z), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 10ms, UtcOffsetForm::PlusZero),
            "2024-02-29T23:59:59.010+00:00");
  // Before the epoch the date and time still count forward from midnight.
  EXPECT_EQ(format_rfc3339(UtcNanos{} - 1ns, UtcOffsetForm::Z), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace kyr::core
