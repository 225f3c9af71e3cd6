#include "core/async/oneshot_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"

namespace kyr::core {
namespace {

using namespace testing;

class OneshotTest : public RuntimeFixture {};

asio::awaitable<ResultOf<std::string, RecvError>> await_reply(OneshotReceiver<std::string> rx) {
  co_return co_await rx.recv();
}

TEST_F(OneshotTest, ReplyFromAnotherThreadReachesTheWaiter) {
  auto [tx, rx] = oneshot_channel<std::string>();
  auto reply = spawn_future(runtime_.executor(), await_reply(std::move(rx)));
  std::thread replier([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(std::move(tx).send("pong").has_value());
  });
  auto got = reply.get();
  replier.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "pong");
}

// The requester must learn that no reply will come when the replying side drops its
// sender (for example a message abandoned by an aborted relay).
TEST_F(OneshotTest, DroppedSenderClosesAWaitingReceiver) {
  auto [tx, rx] = oneshot_channel<std::string>();
  auto reply = spawn_future(runtime_.executor(), await_reply(std::move(rx)));
  run(sleep_for(2ms));
  { auto dropped = std::move(tx); }
  auto got = reply.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::closed());
}

TEST(OneshotChannelTest, TryRecvAndReceiverGone) {
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty());
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(std::move(tx).send(3).has_value());
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed());  // taken once only
  }
  {  // a reply to a requester who stopped waiting comes back to the sender
    auto [tx, rx] = oneshot_channel<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = std::move(tx).send(std::make_unique<int>(9));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, SendError<std::unique_ptr<int>>::Kind::Closed);
    EXPECT_EQ(*sent.error().value, 9);
  }
}

// A coroutine waiting for a reply from another thread is work of its context: a bare
// context's run() must not return before the reply has resumed it.
TEST(OneshotChannelTest, AWaitKeepsItsContextRunningUntilTheReplyComes) {
  asio::io_context context;
  auto [tx, rx] = oneshot_channel<std::string>();
  std::string got;
  asio::co_spawn(
      context,
      [](OneshotReceiver<std::string> rx, std::string& got) -> asio::awaitable<void> {
        auto reply = co_await rx.recv();
        if (reply.has_value()) got = *reply;
      }(std::move(rx), got),
      asio::detached);
  std::thread replier([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::move(tx).send("late").has_value());
  });
  context.run();
  replier.join();
  EXPECT_EQ(got, "late");
}

// Contexts made one after another (often at one address) each keep and destroy their
// own waiting coroutines; a sender outliving them all touches none of them.
TEST(OneshotChannelTest, WaitersOfContextsMadeOneAfterAnotherGoWithTheirOwnContext) {
  std::vector<OneshotSender<std::string>> senders;
  for (int round = 0; round < 16; ++round) {
    auto [tx, rx] = oneshot_channel<std::string>();
    senders.push_back(std::move(tx));
    asio::io_context context;
    asio::co_spawn(
        context, [](OneshotReceiver<std::string> rx) -> asio::awaitable<void> { (void)co_await rx.recv(); }(std::move(rx)),
        asio::detached);
    context.poll();
  }
  for (auto& tx : senders) (void)std::move(tx).send("after");
}

}  // namespace
}  // namespace kyr::core
