#include "core/mesh/transport/circuit_breaker.hpp"

#include <gtest/gtest.h>

namespace kyr::core::mesh {
namespace {

using std::chrono::milliseconds;

class CircuitBreakerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  CircuitBreaker breaker_{CircuitBreakerConfig{}, clock_};

  void fail(int times, milliseconds gap = milliseconds(0)) {
    for (int i = 0; i < times; ++i) {
      clock_->advance(gap);
      breaker_.record_failure("n1");
    }
  }
};

TEST_F(CircuitBreakerTest, EntriesAppearOnlyWhereTheyShould) {
  breaker_.record_success("never");
  EXPECT_FALSE(breaker_.has_entry("never"));
  EXPECT_TRUE(breaker_.allow_request("asked").has_value());
  EXPECT_TRUE(breaker_.has_entry("asked"));
  breaker_.record_failure("failed");
  EXPECT_EQ(breaker_.failure_count("failed"), 1u);
}

TEST_F(CircuitBreakerTest, Transitions) {
  struct Step {
    std::string what;
    std::function<void()> act;
    CircuitState state;
  };
  std::expected<void, CircuitOpenError> refusal;
  const std::vector<Step> steps = {
      {"24 failures within the window", [&] { fail(24, milliseconds(1000)); }, CircuitState::Closed},
      {"the 25th opens", [&] { fail(1, milliseconds(30000)); }, CircuitState::Open},
      {"refused 1200 ms later", [&] { clock_->advance(milliseconds(1200)); refusal = breaker_.allow_request("n1"); },
       CircuitState::Open},
      {"a failure while open restarts the wait", [&] { fail(1, milliseconds(3000)); }, CircuitState::Open},
      {"still open 4999 ms after it", [&] { clock_->advance(milliseconds(4999)); (void)breaker_.allow_request("n1"); },
       CircuitState::Open},
      {"half open after 5 s", [&] { clock_->advance(milliseconds(1)); (void)breaker_.allow_request("n1"); },
       CircuitState::HalfOpen},
      {"a failure reopens", [&] { fail(1); }, CircuitState::Open},
      {"a success while open counts one", [&] { breaker_.record_success("n1"); }, CircuitState::HalfOpen},
      {"a second closes", [&] { breaker_.record_success("n1"); }, CircuitState::Closed},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(breaker_.state("n1"), s.state) << s.what;
  }
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().retry_after_ms, 3800u);
  EXPECT_EQ(refusal.error().to_string(), "Circuit breaker open for n1: retry in 3800ms");
  EXPECT_EQ(breaker_.times_opened(), 2u);
  EXPECT_EQ(breaker_.times_closed(), 1u);
  EXPECT_EQ(breaker_.rejected_requests(), 2u);
  EXPECT_EQ(breaker_.state("other"), CircuitState::Closed);
}

TEST_F(CircuitBreakerTest, FailureWindowBoundary) {
  fail(10, milliseconds(30000));  // exactly 30 000 ms apart still counts
  EXPECT_EQ(breaker_.failure_count("n1"), 10u);
  fail(1, milliseconds(30001));  // a longer gap starts a new run
  EXPECT_EQ(breaker_.failure_count("n1"), 1u);
  breaker_.record_success("n1");
  EXPECT_EQ(breaker_.failure_count("n1"), 0u);
}

}  // namespace
}  // namespace kyr::core::mesh
