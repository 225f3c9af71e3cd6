#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/async/bounded_channel.hpp"
#include "core/async/wait_list.hpp"

namespace kyr::core {
namespace {

namespace asio = boost::asio;
using detail::WakeBatch;

// Each receiver writes down its index and value as it resumes.
struct Seen {
  std::vector<std::pair<int, int>> order;
};

asio::awaitable<void> note(BoundedReceiver<int> rx, int index, std::shared_ptr<Seen> seen) {
  for (;;) {
    auto value = co_await rx.recv();
    if (!value) co_return;
    seen->order.emplace_back(index, *value);
  }
}

enum class On { Context, Strand, TaskStrand };

asio::any_io_executor executor_for(asio::io_context& context, On on) {
  switch (on) {
    case On::Context:
      return context.get_executor();
    case On::Strand:
      return asio::make_strand(context);
    case On::TaskStrand:
      return asio::make_strand(asio::any_io_executor(context.get_executor()));
  }
  return context.get_executor();
}

struct Receivers {
  std::vector<BoundedSender<int>> senders;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// `n` receivers parked on `on`, each on a channel of its own.
Receivers park(asio::io_context& context, On on, int n) {
  Receivers r;
  for (int i = 0; i < n; ++i) {
    auto [tx, rx] = bounded_channel<int>(4);
    r.senders.push_back(std::move(tx));
    asio::co_spawn(executor_for(context, on), note(std::move(rx), i, r.seen), asio::detached);
  }
  context.poll();
  return r;
}

std::vector<std::pair<int, int>> in_signal_order(int n, int value) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(i, value);
  return out;
}

// The wake-ups of one batch reach a plain executor as few operations, in the order they
// were signalled: held while the batch is open, a group of 32 at a time once one is
// full, the rest when it closes. A strand's receivers still go through their strands.
TEST(WakeBatchTest, WakeUpsOfABatchResumeInGroupsInSignalOrder) {
  struct Case {
    On on;
    int receivers;
    // Turns of the context while the batch is open, and receivers resumed by them.
    std::size_t turns_while_open;
    std::size_t resumed_while_open;
  };
  for (const Case c : {Case{On::Context, 5, 0, 0}, Case{On::Context, 300, 9, 288}, Case{On::Strand, 3, 0, 0},
                       Case{On::TaskStrand, 3, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "on " << static_cast<int>(c.on) << ", " << c.receivers << " receivers");
    asio::io_context context;
    auto r = park(context, c.on, c.receivers);
    const bool grouped = c.on == On::Context;
    {
      WakeBatch batch;
      for (auto& tx : r.senders) ASSERT_TRUE(tx.try_send(7).has_value());
      if (grouped) {
        EXPECT_EQ(context.poll(), c.turns_while_open);
        EXPECT_EQ(r.seen->order.size(), c.resumed_while_open);
      }
    }
    if (grouped) {
      // What the batch still held: one operation.
      EXPECT_EQ(context.poll_one(), 1u);
      EXPECT_EQ(r.seen->order, in_signal_order(c.receivers, 7));
    }
    context.poll();
    EXPECT_EQ(r.seen->order.size(), static_cast<std::size_t>(c.receivers));
    r.senders.clear();
    context.poll();
  }
}

// A batch opened inside another leaves its wake-ups to the outer one; values sent after
// the batch closed go their usual way, one operation each, after the batch's.
TEST(WakeBatchTest, AnInnerBatchLeavesItsWakeUpsToTheOuterOne) {
  asio::io_context context;
  auto r = park(context, On::Context, 4);
  {
    WakeBatch outer;
    ASSERT_TRUE(r.senders[0].try_send(1).has_value());
    {
      WakeBatch inner;
      ASSERT_TRUE(r.senders[1].try_send(1).has_value());
    }
    EXPECT_EQ(context.poll(), 0u) << "the inner batch let its wake-up go";
    ASSERT_TRUE(r.senders[2].try_send(1).has_value());
  }
  ASSERT_TRUE(r.senders[3].try_send(1).has_value());
  EXPECT_EQ(context.poll_one(), 1u);
  EXPECT_EQ(r.seen->order, in_signal_order(3, 1));
  context.poll();
  EXPECT_EQ(r.seen->order, in_signal_order(4, 1));
  r.senders.clear();
  context.poll();
}

// A group queued when its context goes is destroyed with it: every woken frame, and the
// channel end it held, goes too, none resumed.
TEST(WakeBatchTest, AGroupQueuedAtTeardownGoesWithItsContext) {
  std::shared_ptr<Seen> seen;
  std::vector<BoundedSender<int>> senders;
  {
    asio::io_context context;
    auto r = park(context, On::Context, 3);
    seen = r.seen;
    senders = std::move(r.senders);
    WakeBatch batch;
    for (auto& tx : senders) ASSERT_TRUE(tx.try_send(9).has_value());
  }
  EXPECT_TRUE(seen->order.empty());
  EXPECT_EQ(seen.use_count(), 1) << "a woken frame outlived its context";
  for (auto& tx : senders) EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace kyr::core
