#include "core/mesh/transport/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "support/runtime_fixture.hpp"

namespace kyr::core::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits `for_how_long`, unless cancelled first; tells which.
asio::awaitable<int> sleeper(std::chrono::milliseconds for_how_long, std::shared_ptr<bool> cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, for_how_long);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  *cancelled = ec == asio::error::operation_aborted;
  co_return 7;
}

using DeadlineTest = testing::RuntimeFixture;

// The same limits with a timer of their own, with a wheel that keeps them, and with a
// wheel too quiet to take them (the timer again): in time the value, late nothing, and
// the late operation cancelled and ended before `within` returns; nothing stays linked.
TEST_F(DeadlineTest, LimitsHoldWithAWheelOrATimer) {
  struct Case {
    const char* name;
    bool wheel;
    bool quiet;
  };
  for (const Case c : {Case{"timer", false, false}, Case{"wheel", true, false}, Case{"quiet wheel", true, true}}) {
    SCOPED_TRACE(c.name);
    auto wheel = c.wheel ? DeadlineWheel::start(runtime_.executor()) : nullptr;
    if (c.quiet) std::this_thread::sleep_for(DeadlineWheel::kQuietAfter + 3 * DeadlineWheel::kQuietLook);
    for (const bool late : {false, true}) {
      auto cancelled = std::make_shared<bool>(false);
      const auto start = std::chrono::steady_clock::now();
      auto got = run(within(sleeper(late ? 5000ms : 10ms, cancelled), late ? 50ms : 5000ms, wheel.get()));
      const auto took = std::chrono::steady_clock::now() - start;
      if (late) {
        EXPECT_FALSE(got);
        EXPECT_TRUE(*cancelled);
        EXPECT_LT(took, 2s);
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 7);
        EXPECT_FALSE(*cancelled);
      }
      if (wheel) {
        EXPECT_EQ(wheel->pending(), 0U);
      }
    }
  }
}

}  // namespace
}  // namespace kyr::core::mesh
