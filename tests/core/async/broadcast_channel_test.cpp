#include "core/async/broadcast_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "async_test_support.hpp"

namespace kyr::core {
namespace {

using namespace testing;

// What a receiver reads until the channel has nothing more for it: values as numbers,
// a lag as "lagged n", the end as "closed" or "empty".
std::vector<std::string> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto r = rx.try_recv();
    if (r) {
      seen.push_back(std::to_string(*r));
    } else if (r.error().kind == RecvError::Kind::Lagged) {
      seen.push_back("lagged " + std::to_string(r.error().missed));
    } else {
      seen.push_back(r.error().kind == RecvError::Kind::Closed ? "closed" : "empty");
      return seen;
    }
  }
}

struct LagCase {
  const char* name;
  std::size_t capacity;
  int sent;
  bool close;
  std::vector<std::string> expected;
};

TEST(BroadcastChannelTest, LagIsReportedThenReadingResumesAtTheOldestKept) {
  const LagCase cases[] = {
      {"within capacity", 4, 3, false, {"0", "1", "2", "empty"}},
      {"exactly full", 4, 4, false, {"0", "1", "2", "3", "empty"}},
      {"one over", 4, 5, false, {"lagged 1", "1", "2", "3", "4", "empty"}},
      {"far behind", 4, 10, false, {"lagged 6", "6", "7", "8", "9", "empty"}},
      {"odd capacity, wrapped twice", 5, 12, false, {"lagged 7", "7", "8", "9", "10", "11", "empty"}},
      {"capacity one", 1, 3, true, {"lagged 2", "2", "closed"}},
      {"closed after drain", 2, 2, true, {"0", "1", "closed"}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = broadcast_channel<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u) << c.name;
    if (c.close) tx.close();
    EXPECT_EQ(drain(rx), c.expected) << c.name;
  }
}

TEST(BroadcastChannelTest, EveryReceiverSeesEveryValueFromItsSubscription) {
  auto [tx, early] = broadcast_channel<int>(8);
  tx.send(1);
  auto late = tx.subscribe();
  auto later = early.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_EQ(tx.send(2), 3u);
  EXPECT_EQ(drain(early), (std::vector<std::string>{"1", "2", "empty"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"2", "empty"}));
  EXPECT_EQ(drain(later), (std::vector<std::string>{"2", "empty"}));
}

// One reader far behind does not hold the others back.
TEST(BroadcastChannelTest, LagIsPerReceiver) {
  auto [tx, slow] = broadcast_channel<int>(2);
  auto fast = tx.subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    fast_seen.push_back(std::to_string(*fast.try_recv()));
  }
  EXPECT_EQ(fast_seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"lagged 3", "3", "4", "empty"}));
}

TEST(BroadcastChannelTest, WithoutReceiversValuesAreDropped) {
  auto [tx, rx] = broadcast_channel<int>(4);
  EXPECT_TRUE(tx.has_receivers());
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_EQ(tx.send(1), 0u);
  auto fresh = tx.subscribe();
  EXPECT_TRUE(tx.has_receivers());
  EXPECT_EQ(drain(fresh), (std::vector<std::string>{"empty"}));
}

asio::awaitable<std::vector<std::string>> collect(BroadcastReceiver<int> rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      seen.push_back(std::to_string(*r));
    } else if (r.error().kind == RecvError::Kind::Lagged) {
      seen.push_back("lagged");
    } else {
      co_return seen;
    }
  }
}

class BroadcastRuntimeTest : public RuntimeFixture {};

// Waiting receivers on several threads are woken by each send and end with Closed once
// the sender is dropped.
TEST_F(BroadcastRuntimeTest, AsyncReceiversFollowTheSenderToTheEnd) {
  auto [tx, rx] = broadcast_channel<int>(256);
  std::vector<std::future<std::vector<std::string>>> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(spawn_future(runtime_.executor(), collect(tx.subscribe())));
  { auto unused = std::move(rx); }
  run(sleep_for(5ms));  // let them park
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    tx.send(i);
    expected.push_back(std::to_string(i));
  }
  { auto gone = std::move(tx); }
  for (auto& r : readers) EXPECT_EQ(r.get(), expected);
}

// A stop signal with one slot, as a server's accept loop uses: the signal reaches a
// receiver that is already waiting.
TEST_F(BroadcastRuntimeTest, UnitStopSignalReachesAWaitingReceiver) {
  auto [tx, rx] = broadcast_channel<std::monostate>(1);
  auto waiter = spawn_future(runtime_.executor(), [](BroadcastReceiver<std::monostate> r) -> asio::awaitable<bool> {
    auto got = co_await r.recv();
    co_return got.has_value();
  }(std::move(rx)));
  run(sleep_for(2ms));
  EXPECT_EQ(tx.send({}), 1u);
  EXPECT_TRUE(waiter.get());
}

// The receive an admin read races with on every line: cancelled, it ends with none
// instead of throwing, and a value sent afterwards is still there for the receiver.
TEST_F(BroadcastRuntimeTest, QuietReceiveEndsWithNoneWhenCancelledAndTakesNothing) {
  auto [tx, rx] = broadcast_channel<int>(4);
  auto strand = asio::make_strand(runtime_.executor());
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(strand, rx.recv_unless_cancelled(),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  run(sleep_for(2ms));  // let it park
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(waiting.get().has_value());

  tx.send(7);
  auto next = run(rx.recv_unless_cancelled());
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(**next, 7);
}

}  // namespace
}  // namespace kyr::core
