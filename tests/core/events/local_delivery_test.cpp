/*
 * Runs the two local delivery functions against callback, async and channel handlers, and checks
 * the flag or count that comes back. Async handlers share an InFlight through a shared_ptr, so a
 * test can read its counters after the deliveries have ended or been cut off. Handlers and
 * snapshots are built first, then run() drives the delivery to its result, and the counters and
 * receivers are read last.
 */
#include "core/events/local_delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/runtime_fixture.hpp"

namespace kyr::core {
namespace {

std::shared_ptr<const Event> delivery_event(std::string topic) {
  auto e = std::make_shared<Event>();
  e->topic = std::move(topic);
  e->payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  return e;
}

// An async handler that sleeps `ms` and counts how many of its kind run at once.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
};

// Takes the counters by shared_ptr value, so the coroutine's frame keeps them alive even if the
// handler that started it is gone.
boost::asio::awaitable<Result<void>> sleep_and_count(std::shared_ptr<InFlight> seen, int ms) {
  const int n = ++seen->now;
  // Raises peak to n without a lock. A failed exchange reloads peak, so the loop ends once n is
  // stored or another handler has stored at least as much: with n = 3 and peak 1, a rival that
  // stores 4 first makes the next check 3 > 4, and nothing is overwritten.
  int peak = seen->peak.load();
  while (n > peak && !seen->peak.compare_exchange_weak(peak, n)) {
  }
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
  // Reached only when the wait completes normally. A cancelled wait throws from the co_await, so
  // finished counts handlers that slept their whole time.
  --seen->now;
  ++seen->finished;
  co_return Result<void>{};
}

EventHandler sleeping_handler(std::shared_ptr<InFlight> seen, int ms) {
  // Not a coroutine itself: it hands its captures to one by value.
  auto fn = [seen, ms](Event) { return sleep_and_count(seen, ms); };
  return EventHandler{
      std::make_shared<const std::function<boost::asio::awaitable<Result<void>>(Event)>>(std::move(fn))};
}

class LocalDeliveryTest : public testing::RuntimeFixture {};

TEST_F(LocalDeliveryTest, EachHandlerKindReportsWhetherItTookTheEvent) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [open_tx, open_rx] = bounded_channel<Event>(1);
  auto [full_tx, full_rx] = bounded_channel<Event>(1);
  // Takes the single slot, so the later delivery finds the channel full while its receiver is
  // still alive.
  ASSERT_TRUE(full_tx.try_send(Event{}).has_value());
  // The receiver is then moved into a scope that ends at once, which leaves closed_tx with no one
  // to receive.
  auto [closed_tx, closed_rx] = bounded_channel<Event>(1);
  { auto drop = std::move(closed_rx); }
  struct Case {
    const char* name;
    EventHandler handler;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"callback",
                   EventHandler{std::make_shared<const std::function<void(const Event&)>>(
                       [calls](const Event& e) { *calls += static_cast<int>(e.payload->size()); })},
                   true});
  cases.push_back({"async", sleeping_handler(std::make_shared<InFlight>(), 1), true});
  cases.push_back({"channel", EventHandler{open_tx}, true});
  cases.push_back({"full channel", EventHandler{full_tx}, false});
  cases.push_back({"closed channel", EventHandler{closed_tx}, false});
  const auto event = delivery_event("a.b");
  for (auto& c : cases) {
    EXPECT_EQ(run(deliver_to_subscriber(SubscriptionId::new_v4(), c.handler, event, nullptr)), c.accepted) << c.name;
  }
  // The callback adds the payload size, and the payload has three bytes, so 3 means one call that
  // saw the whole payload.
  EXPECT_EQ(calls->load(), 3);
  const auto got = open_rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "a.b");
  EXPECT_EQ(got->payload, event->payload);  // shared, not copied
}

TEST_F(LocalDeliveryTest, ASlowSubscriberCostsOneLimitAndTheOthersStillGetTheEvent) {
  auto slow = std::make_shared<InFlight>();
  auto [tx, rx] = bounded_channel<Event>(4);
  DeliverySnapshot snapshot;
  snapshot.emplace_back(SubscriptionId::new_v4(), std::make_shared<const EventHandler>(sleeping_handler(slow, 10'000)));
  snapshot.emplace_back(SubscriptionId::new_v4(), std::make_shared<const EventHandler>(EventHandler{tx}));
  const auto started = std::chrono::steady_clock::now();
  const auto ok = run(deliver_all(std::make_shared<const DeliverySnapshot>(std::move(snapshot)), delivery_event("t"), nullptr, {}, 500, std::chrono::milliseconds(50)));
  // The channel subscriber is the one counted; the sleeper hits the 50 ms limit.
  EXPECT_EQ(ok, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // not the 10 s sleep
  EXPECT_EQ(slow->finished.load(), 0);
  EXPECT_TRUE(rx.try_recv().has_value());
}

TEST_F(LocalDeliveryTest, TheWindowBoundsDeliveriesInFlightAndAllFlagsAreCollected) {
  auto seen = std::make_shared<InFlight>();
  DeliverySnapshot snapshot;
  // Sixty handlers against a window of 50: at least ten have to wait for an earlier delivery to
  // end.
  for (int i = 0; i < 60; ++i) snapshot.emplace_back(SubscriptionId::new_v4(), std::make_shared<const EventHandler>(sleeping_handler(seen, 2)));
  EXPECT_EQ(run(deliver_all(std::make_shared<const DeliverySnapshot>(std::move(snapshot)), delivery_event("t"), nullptr, {}, 50, std::chrono::seconds(10))), 60u);
  EXPECT_EQ(seen->finished.load(), 60);
  EXPECT_LE(seen->peak.load(), 50);
  EXPECT_GT(seen->peak.load(), 1);  // they did overlap
}

// Subscribers served inline are served in slices: work queued behind a wide fan-out (here
// a task the first delivery posts) runs before the last subscriber is served, rather than
// waiting for one step that serves all of them.
TEST_F(LocalDeliveryTest, AWideFanOutLetsQueuedWorkRunBetweenItsSlices) {
  constexpr int kSubscribers = 1000;
  auto delivered = std::make_shared<std::atomic<int>>(0);
  // Starts at -1 so that a queued task that has not run by the end fails the check for a value
  // above 0.
  auto seen_by_queued = std::make_shared<std::atomic<int>>(-1);
  const auto ex = runtime_.executor();
  const auto handler = std::make_shared<const EventHandler>(EventHandler{
      std::make_shared<const std::function<void(const Event&)>>([=](const Event&) {
        // fetch_add returns the old value, so just the first delivery gets past this line and
        // posts the task.
        if (delivered->fetch_add(1) != 0) return;
        boost::asio::post(ex, [=] { seen_by_queued->store(delivered->load()); });
      })});
  DeliverySnapshot snapshot;
  for (int i = 0; i < kSubscribers; ++i) snapshot.emplace_back(SubscriptionId::new_v4(), handler);
  EXPECT_EQ(run(deliver_all(std::make_shared<const DeliverySnapshot>(std::move(snapshot)), delivery_event("t"), nullptr, {}, 50, std::chrono::seconds(10))),
            static_cast<std::size_t>(kSubscribers));
  EXPECT_GT(seen_by_queued->load(), 0);
  // A value of 1000 would mean that the queued task had to wait for the whole fan-out.
  EXPECT_LT(seen_by_queued->load(), kSubscribers);
}

}  // namespace
}  // namespace kyr::core
