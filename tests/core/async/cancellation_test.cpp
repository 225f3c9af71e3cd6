#include "core/async/cancellation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "async_test_support.hpp"
#include <boost/asio/strand.hpp>

namespace kyr::core {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

class CancellationTest : public RuntimeFixture {};

asio::awaitable<void> wait_and_count(CancellationToken token, std::shared_ptr<std::atomic<int>> woken) {
  co_await token.cancelled();
  ++*woken;
}

TEST_F(CancellationTest, CancelWakesEveryWaiterOnEveryCopy) {
  CancellationToken token;
  auto woken = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 50; ++i) {
    CancellationToken copy = token;
    waiters.push_back(spawn_future(runtime_.executor(), wait_and_count(copy, woken)));
  }
  run(sleep_for(5ms));
  EXPECT_EQ(woken->load(), 0);
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(woken->load(), 50);
  EXPECT_TRUE(token.is_cancelled());
}

TEST_F(CancellationTest, AlreadyCancelledCompletesAtOnce) {
  CancellationToken token;
  token.cancel();
  token.cancel();  // idempotent
  run(token.cancelled());
  EXPECT_TRUE(token.is_cancelled());
}

// The timer wins the race: the wait on the token is withdrawn cleanly, and a later
// cancel finds nobody parked.
asio::awaitable<std::size_t> race_against_timer(CancellationToken token) {
  auto first = co_await (token.cancelled() || sleep_for(5ms));
  co_return first.index();
}

TEST_F(CancellationTest, LosingARaceWithdrawsTheWait) {
  CancellationToken token;
  // Run the race on a strand, as background tasks do.
  for (int i = 0; i < 20; ++i) {
    auto strand = asio::make_strand(runtime_.executor());
    EXPECT_EQ(asio::co_spawn(strand, race_against_timer(token), asio::use_future).get(), 1u);
  }
  token.cancel();
  auto strand = asio::make_strand(runtime_.executor());
  EXPECT_EQ(asio::co_spawn(strand, race_against_timer(token), asio::use_future).get(), 0u);
}

}  // namespace
}  // namespace kyr::core
