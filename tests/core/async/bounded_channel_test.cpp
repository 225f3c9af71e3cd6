#include "core/async/bounded_channel.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"

namespace kyr::core {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

TEST(BoundedChannelTest, FullAndClosedAreToldApartAndHandTheValueBack) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<std::string>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<std::string>("a")).has_value());
  EXPECT_TRUE(tx.try_send(std::make_unique<std::string>("b")).has_value());

  auto full = tx.try_send(std::make_unique<std::string>("c"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, SendError<std::unique_ptr<std::string>>::Kind::Full);
  EXPECT_EQ(full.error().to_string(), "channel is full");
  ASSERT_TRUE(full.error().value);
  EXPECT_EQ(*full.error().value, "c");

  EXPECT_EQ(**rx.try_recv(), "a");  // room again
  EXPECT_TRUE(tx.try_send(std::move(full.error().value)).has_value());

  tx.close();
  auto closed = tx.try_send(std::make_unique<std::string>("d"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, SendError<std::unique_ptr<std::string>>::Kind::Closed);
  EXPECT_EQ(*closed.error().value, "d");

  // What was queued before the close is still delivered, then Closed.
  EXPECT_EQ(**rx.try_recv(), "b");
  EXPECT_EQ(**rx.try_recv(), "c");
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed());
}

TEST(BoundedChannelTest, ClosingRules) {
  {  // last receiver gone: senders see Closed, even with room
    auto [tx, rx] = bounded_channel<int>(4);
    auto rx2 = rx;
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.try_send(1).has_value());
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(2).error().kind, SendError<int>::Kind::Closed);
  }
  {  // last sender gone: receivers drain, then Closed
    auto [tx, rx] = bounded_channel<int>(4);
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1).has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty());  // tx2 still lives
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed());
  }
  {  // the last handle of all goes with values queued: they go with it, and so does
     // what they own
    auto [inner_tx, inner_rx] = bounded_channel<int>(1);
    {
      auto [tx, rx] = bounded_channel<BoundedSender<int>>(4);
      EXPECT_TRUE(tx.try_send(std::move(inner_tx)).has_value());
      { auto gone = std::move(tx); }
      EXPECT_EQ(inner_rx.try_recv().error(), RecvError::empty());  // its sender is still queued
    }
    EXPECT_EQ(inner_rx.try_recv().error(), RecvError::closed());
  }
}

class BoundedRuntimeTest : public RuntimeFixture {};

asio::awaitable<void> produce(BoundedSender<int> tx, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    auto sent = co_await tx.send(i);  // waits for room
    if (!sent) throw std::runtime_error("closed early");
  }
}

asio::awaitable<std::vector<int>> consume(BoundedReceiver<int> rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) co_return got;
    got.push_back(*r);
  }
}

// The same through the caller's own place, which a Closed leaves as it was.
asio::awaitable<std::vector<int>> consume_into(BoundedReceiver<int> rx) {
  std::vector<int> got;
  std::optional<int> slot;
  for (;;) {
    auto r = co_await rx.recv_into(slot);
    if (!r) {
      if (r.error() != RecvError::closed() || slot) got.push_back(-1);
      co_return got;
    }
    got.push_back(*slot);
    slot.reset();
  }
}

// Many producers and consumers across threads through a small queue: every value
// arrives exactly once, and the consumers end when the producers are gone; with each
// form of receive, and with both at once on one channel.
TEST_F(BoundedRuntimeTest, EveryValueArrivesExactlyOnce) {
  for (const int form : {0, 1, 2}) {
    constexpr int kProducers = 8, kPerProducer = 500, kConsumers = 6;
    std::vector<std::future<std::vector<int>>> consumers;
    std::vector<std::future<void>> producers;
    {
      auto [tx, rx] = bounded_channel<int>(4);
      for (int c = 0; c < kConsumers; ++c) {
        const bool into = form == 1 || (form == 2 && c % 2 == 1);
        consumers.push_back(spawn_future(runtime_.executor(), into ? consume_into(rx) : consume(rx)));
      }
      for (int p = 0; p < kProducers; ++p) {
        producers.push_back(spawn_future(runtime_.executor(), produce(tx, p * kPerProducer, kPerProducer)));
      }
    }
    for (auto& p : producers) p.get();
    std::multiset<int> all;
    for (auto& c : consumers) {
      for (int v : c.get()) all.insert(v);
    }
    std::vector<int> expected(kProducers * kPerProducer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(std::vector<int>(all.begin(), all.end()), expected) << "form " << form;
  }
}

// Sender copies are counted without the channel's lock: copies made and dropped on many
// threads at once must still leave the parked receiver woken, with every value, exactly
// when the last one goes.
TEST_F(BoundedRuntimeTest, TheLastOfManySendersGoingAcrossThreadsEndsAParkedReceiver) {
  constexpr int kThreads = 6, kCopies = 2000;
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = bounded_channel<int>(kThreads);
    auto consumer = spawn_future(runtime_.executor(), consume(rx));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([mine = tx, t] {
        for (int i = 0; i < kCopies; ++i) {
          auto copy = mine;
          auto again = copy;
        }
        EXPECT_TRUE(mine.try_send(t).has_value());
      });
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) t.join();
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready) << "round " << round;
    auto got = consumer.get();
    std::sort(got.begin(), got.end());
    std::vector<int> expected(kThreads);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(got, expected) << "round " << round;
  }
}

// Receiver copies are counted without the lock as well: when the last of many copies made
// and dropped on many threads goes, a sender parked for room is ended with Closed, and the
// value still queued is released.
asio::awaitable<bool> send_ends_closed(BoundedSender<std::shared_ptr<int>> tx) {
  auto sent = co_await tx.send(std::make_shared<int>(1));
  co_return !sent && sent.error().kind == SendError<std::shared_ptr<int>>::Kind::Closed;
}

TEST_F(BoundedRuntimeTest, TheLastOfManyReceiversGoingAcrossThreadsEndsAParkedSender) {
  constexpr int kThreads = 6, kCopies = 2000;
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = bounded_channel<std::shared_ptr<int>>(1);
    auto queued = std::make_shared<int>(0);
    std::weak_ptr<int> watch = queued;
    ASSERT_TRUE(tx.try_send(std::move(queued)).has_value());
    auto sender = spawn_future(runtime_.executor(), send_ends_closed(tx));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([mine = rx] {
        for (int i = 0; i < kCopies; ++i) {
          auto copy = mine;
          auto again = copy;
        }
      });
    }
    { auto gone = std::move(rx); }
    for (auto& t : threads) t.join();
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(sender.get()) << "round " << round;
    EXPECT_TRUE(watch.expired()) << "round " << round;
    EXPECT_TRUE(tx.is_closed()) << "round " << round;
  }
}

// By reference: the waiting send then holds no sender of its own.
asio::awaitable<bool> send_ends_sent(const BoundedSender<std::string>& tx, std::string value) {
  auto sent = co_await tx.send(std::move(value));
  co_return sent.has_value();
}

// A take into the caller's own place reads as try_recv: Empty leaves the place as it was,
// a value is moved there and its room goes to a sender waiting for it, and what was
// queued before the last sender went is still taken before Closed.
TEST_F(BoundedRuntimeTest, ATakeIntoTheCallersPlaceReadsAsTryRecv) {
  auto [tx, rx] = bounded_channel<std::string>(1);
  std::string slot = "kept";
  EXPECT_EQ(rx.try_recv_into(slot).error(), RecvError::empty());
  EXPECT_EQ(slot, "kept");
  ASSERT_TRUE(tx.try_send(std::string("a")).has_value());
  auto waiting = spawn_future(runtime_.executor(), send_ends_sent(tx, "b"));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "the channel is full";
  EXPECT_TRUE(rx.try_recv_into(slot).has_value());
  EXPECT_EQ(slot, "a");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the taken value's room went to the waiting sender";
  EXPECT_TRUE(waiting.get());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.try_recv_into(slot).has_value());
  EXPECT_EQ(slot, "b");
  EXPECT_EQ(rx.try_recv_into(slot).error(), RecvError::closed());
  EXPECT_EQ(slot, "b");
}

// A receiver cancelled right after a value was announced to it must not strand the
// value: another waiting receiver gets it.
asio::awaitable<bool> recv_or_give_up(BoundedReceiver<int> rx, std::chrono::milliseconds patience) {
  auto first = co_await (rx.recv() || sleep_for(patience));
  co_return first.index() == 0;
}

// The same into the caller's place, which holds the value exactly when the receive won.
asio::awaitable<bool> recv_into_or_give_up(BoundedReceiver<int> rx, std::chrono::milliseconds patience) {
  std::optional<int> slot;
  auto first = co_await (rx.recv_into(slot) || sleep_for(patience));
  const bool won = first.index() == 0;
  if (won != slot.has_value()) throw std::logic_error("the place does not match the outcome");
  co_return won;
}

TEST_F(BoundedRuntimeTest, AWaiterThatGivesUpDoesNotStrandValues) {
  auto [tx, rx] = bounded_channel<int>(8);
  for (int round = 0; round < 60; ++round) {
    // The impatient one receives by value in even rounds, into its place in odd ones.
    auto impatient = asio::co_spawn(asio::make_strand(runtime_.executor()),
                                    round % 2 == 0 ? recv_or_give_up(rx, 1ms) : recv_into_or_give_up(rx, 1ms),
                                    asio::use_future);
    auto patient = asio::co_spawn(asio::make_strand(runtime_.executor()), recv_or_give_up(rx, 5s), asio::use_future);
    // Sweep the send across the moment the impatient one gives up.
    run(sleep_for(std::chrono::microseconds(round * 25)));
    ASSERT_TRUE(tx.try_send(round).has_value());
    if (impatient.get()) {
      ASSERT_TRUE(tx.try_send(-1).has_value());
    }
    EXPECT_TRUE(patient.get()) << "round " << round;
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty()) << "round " << round;
  }
}

// Holds the only sender of `other` while it waits on `mine`: when the context is torn
// down with both parked, destroying this frame wakes the other waiter, whose pending
// receive the context has already abandoned.
asio::awaitable<void> wait_holding_sender(BoundedReceiver<int> mine, BoundedSender<int> other) {
  (void)co_await mine.recv();
}

asio::awaitable<void> wait_alone(BoundedReceiver<int> mine) { (void)co_await mine.recv(); }

TEST(BoundedChannelTest, TearingDownAContextWithParkedReceiversIsSafe) {
  for (int order = 0; order < 2; ++order) {
    auto [tx_a, rx_a] = bounded_channel<int>(1);
    auto [tx_b, rx_b] = bounded_channel<int>(1);
    {
      asio::io_context context;
      // Whichever parks last has its wait abandoned first at teardown.
      if (order == 0) {
        asio::co_spawn(context, wait_alone(rx_a), asio::detached);
        context.poll();
        asio::co_spawn(context, wait_holding_sender(rx_b, std::move(tx_a)), asio::detached);
      } else {
        asio::co_spawn(context, wait_holding_sender(rx_b, std::move(tx_a)), asio::detached);
        context.poll();
        asio::co_spawn(context, wait_alone(rx_a), asio::detached);
      }
      context.poll();
    }
    SUCCEED() << "order " << order;
  }
}

asio::awaitable<void> receive_into(BoundedReceiver<int> rx, std::shared_ptr<int> got) {
  auto value = co_await rx.recv();
  if (value) *got = *value;
}

// A wake-up's queued resumption lives in the woken coroutine's own frame (the frame the
// resumption owns): it must run there, or be destroyed with the frame when the context
// goes first, on the context's own executor and on a strand alike.
TEST(BoundedChannelTest, AQueuedWakeUpRunsOrGoesWithItsContext) {
  enum class On { Context, Strand, TaskStrand };
  for (const On on : {On::Context, On::Strand, On::TaskStrand}) {
    for (const bool run_it : {false, true}) {
      auto [tx, rx] = bounded_channel<int>(1);
      auto got = std::make_shared<int>(0);
      {
        asio::io_context context;
        // A task's strand wraps the type-erased executor the run time hands out.
        const asio::any_io_executor ex =
            on == On::Context ? asio::any_io_executor(context.get_executor())
            : on == On::Strand
                ? asio::any_io_executor(asio::make_strand(context))
                : asio::any_io_executor(asio::make_strand(asio::any_io_executor(context.get_executor())));
        asio::co_spawn(ex, receive_into(rx, got), asio::detached);
        context.poll();
        ASSERT_TRUE(tx.try_send(7).has_value());
        if (run_it) context.poll();
      }
      EXPECT_EQ(*got, run_it ? 7 : 0) << "on " << static_cast<int>(on) << " run " << run_it;
      // Only the receiver's copy is left: the frame, and the channel end it held, are gone.
      EXPECT_EQ(got.use_count(), 1) << "on " << static_cast<int>(on) << " run " << run_it;
    }
  }
}

// Runs a context on a thread of its own until it runs out of work. A failed check still
// ends the thread: the context is stopped and the thread joined when this goes.
class RunOnThread {
 public:
  explicit RunOnThread(asio::io_context& context)
      : context_(context), thread_([this] {
          context_.run();
          ran_out_ = true;
        }) {}
  ~RunOnThread() {
    context_.stop();
    thread_.join();
  }
  [[nodiscard]] bool ran_out() const { return ran_out_.load(); }

 private:
  asio::io_context& context_;
  std::atomic<bool> ran_out_{false};
  std::thread thread_;
};

// A receiver on a task's strand, woken from another thread, goes on inside its strand;
// meanwhile the context keeps running.
TEST(BoundedChannelTest, AReceiverOnATaskStrandResumesInsideItsStrand) {
  auto [tx, rx] = bounded_channel<int>(1);
  asio::io_context context;
  const auto strand = asio::make_strand(asio::any_io_executor(context.get_executor()));
  std::promise<std::pair<int, bool>> result;
  auto done = result.get_future();
  asio::co_spawn(
      strand,
      [](BoundedReceiver<int> r, asio::strand<asio::any_io_executor> s,
         std::promise<std::pair<int, bool>>& out) -> asio::awaitable<void> {
        auto value = co_await r.recv();
        out.set_value({value ? *value : -1, s.running_in_this_thread()});
      }(rx, strand, result),
      asio::detached);
  RunOnThread running(context);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(running.ran_out()) << "the waiting receiver counted as no work";
  ASSERT_TRUE(tx.try_send(5).has_value());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [value, inside] = done.get();
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(inside);
}

// Parked coroutines count as work for their context as long as any of them waits: the
// context keeps running after some have been woken, and again once one parks anew after
// all had been woken, and it runs out of work by itself when the last wait has ended.
TEST(BoundedChannelTest, TheContextRunsWhileAnyReceiverWaitsAndRunsOutAfterTheLast) {
  auto [tx_a, rx_a] = bounded_channel<int>(1);
  auto [tx_b, rx_b] = bounded_channel<int>(1);
  asio::io_context context;
  std::atomic<int> got_a{0};
  std::atomic<int> got_b{0};
  asio::co_spawn(
      context,
      [](BoundedReceiver<int> r, std::atomic<int>& got) -> asio::awaitable<void> {
        if (auto v = co_await r.recv()) got = *v;
      }(rx_a, got_a),
      asio::detached);
  // Two waits in turn: between them no receiver waits at all.
  asio::co_spawn(
      context,
      [](BoundedReceiver<int> r, std::atomic<int>& got) -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          if (auto v = co_await r.recv()) got += *v;
        }
      }(rx_b, got_b),
      asio::detached);
  RunOnThread running(context);
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  const auto eventually = [](const auto& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  settle();
  ASSERT_TRUE(tx_a.try_send(1).has_value());
  ASSERT_TRUE(eventually([&] { return got_a == 1; }));
  settle();
  EXPECT_FALSE(running.ran_out()) << "one receiver still waits";
  ASSERT_TRUE(tx_b.try_send(10).has_value());
  ASSERT_TRUE(eventually([&] { return got_b == 10; }));
  settle();
  EXPECT_FALSE(running.ran_out()) << "the second receiver waits again";
  ASSERT_TRUE(tx_b.try_send(20).has_value());
  EXPECT_TRUE(eventually([&] { return running.ran_out(); })) << "the context kept counting a wait that ended";
  EXPECT_EQ(got_b, 30);
}

// Woken, a receiver may find its value taken by another before it runs: it waits again
// with the same record, and the next value, or the end of the channel, still reaches it.
TEST(BoundedChannelTest, AReceiverWhoseValueWasTakenWaitsAgain) {
  for (const bool close_after : {false, true}) {
    auto [tx, rx] = bounded_channel<int>(1);
    auto got = std::make_shared<int>(0);
    auto ended = std::make_shared<bool>(false);
    asio::io_context context;
    asio::co_spawn(
        context,
        [](BoundedReceiver<int> r, std::shared_ptr<int> g, std::shared_ptr<bool> e) -> asio::awaitable<void> {
          auto value = co_await r.recv();
          if (value) *g = *value;
          *e = true;
        }(rx, got, ended),
        asio::detached);
    context.poll();
    ASSERT_TRUE(tx.try_send(1).has_value());  // wakes the receiver, whose turn is queued
    ASSERT_EQ(*rx.try_recv(), 1);             // and someone else takes the value first
    context.poll();
    EXPECT_FALSE(*ended) << "it found nothing and waits again";
    if (close_after) {
      { auto gone = std::move(tx); }
    } else {
      ASSERT_TRUE(tx.try_send(2).has_value());
    }
    context.poll();
    EXPECT_TRUE(*ended) << "close " << close_after;
    EXPECT_EQ(*got, close_after ? 0 : 2);
  }
}

}  // namespace
}  // namespace kyr::core
