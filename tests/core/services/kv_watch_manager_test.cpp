/*
 * Drives a watch manager and an in-memory store on one hand-run io context. A write to the store
 * reaches the stream opened by watch(), a forwarding task moves it from there into the
 * subscription's buffer, and a poll empties that buffer; a push subscription also sends the event
 * down a channel. The tasks need a turn on the context, so a test must settle after a write before
 * it looks at the result.
 */
#include "core/services/kv_watch_manager.hpp"

#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "support/manual_io.hpp"

namespace kyr::core::services {
namespace {

using core::testing::bytes;

// The denial text in the owner test spells this id out, so the two must change together.
constexpr std::string_view kOwner = "billing@1.0.0/a1";

class KvWatchManagerTest : public core::testing::ManualIo {
 public:
  KvWatchStream watch(std::string_view prefix) { return std::move(*drive(store_->watch(prefix))); }
  void set(std::string_view key) {
    ASSERT_TRUE(drive(store_->set(key, bytes("v"))));
    settle();  // let the forwarding tasks take it
  }
  std::vector<std::string> poll_keys(const std::string& id, std::string_view caller = kOwner) {
    auto got = drive(manager_->poll_subscription(id, std::string(caller)));
    EXPECT_TRUE(got) << got.error();
    std::vector<std::string> keys;
    if (got) {
      for (const auto& e : *got) keys.push_back(e.key);
    }
    return keys;
  }

  // Members go in reverse order: the manager is destroyed before this reference to the store is
  // released, and both before the io context of the base class.
  std::shared_ptr<InMemoryKvStore> store_ = InMemoryKvStore::create(clock_);
  std::unique_ptr<KvWatchManager> manager_ = std::make_unique<KvWatchManager>(io_.get_executor());
};

TEST_F(KvWatchManagerTest, PollTakesWhatArrivedSinceTheLastPoll) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  const auto id = manager_->create_subscription(std::string(kOwner), watch("inv/"));
  // Version 4 UUID in text form: 8 digits, a hyphen, 4 digits and a hyphen fill indexes 0 to 13,
  // so the version digit is at 14.
  EXPECT_EQ(id.size(), 36U);
  EXPECT_EQ(id[14], '4');
  const auto created = capture.sink().find("Created KV watch subscription");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->target, "kyr_core::services::kv_watch_manager");
  EXPECT_EQ(created->field("module_id")->text(), kOwner);
  EXPECT_EQ(created->field("subscription_id")->text(), id);

  set("inv/1");
  set("other");
  set("inv/2");
  ASSERT_TRUE(drive(store_->delete_key("inv/1")));
  settle();
  auto events = *drive(manager_->poll_subscription(id, std::string(kOwner)));
  // Four changes give three events: 'other' is outside the prefix, and the set and the delete of
  // inv/1 are kept apart instead of merged into the last state.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], KvChangeEvent::set("inv/1", bytes("v")));
  EXPECT_EQ(events[1].key, "inv/2");
  EXPECT_EQ(events[2], KvChangeEvent::deleted("inv/1"));
  EXPECT_TRUE(poll_keys(id).empty());
  set("inv/3");
  EXPECT_EQ(poll_keys(id), std::vector<std::string>{"inv/3"});
}

TEST_F(KvWatchManagerTest, OnlyTheOwnerPollsOrRemoves) {
  const auto id = manager_->create_subscription(std::string(kOwner), watch(""));
  const std::string denied =
      "Permission denied: subscription '" + id + "' is owned by 'billing@1.0.0/a1', not 'billing@1.0.0/a2'";
  auto poll = drive(manager_->poll_subscription(id, "billing@1.0.0/a2"));
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error(), denied);
  auto remove = manager_->remove_subscription(id, "billing@1.0.0/a2");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error(), denied);

  set("k");  // untouched by the refusals
  EXPECT_EQ(poll_keys(id), std::vector<std::string>{"k"});

  // Removing an id that is not there is a plain false, not an error; a poll of such an id does
  // fail.
  EXPECT_EQ(manager_->remove_subscription("no-such-id", kOwner), false);
  EXPECT_EQ(manager_->remove_subscription(id, kOwner), true);
  EXPECT_EQ(manager_->remove_subscription(id, kOwner), false);
  auto gone = drive(manager_->poll_subscription(id, std::string(kOwner)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Unknown subscription: " + id);
  EXPECT_EQ(manager_->size(), 0U);
}

TEST_F(KvWatchManagerTest, TheBufferKeepsTenThousandEvents) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  const auto id = manager_->create_subscription(std::string(kOwner), watch(""));
  // In steps smaller than the broadcast backlog, so that nothing is lost to lag.
  for (std::size_t i = 0; i < kWatchBufferLimit + 1; ++i) {
    ASSERT_TRUE(drive(store_->set(fmt::format("k{}", i), bytes("v"))));
    if (i % 500 == 0) settle();
  }
  settle();
  EXPECT_EQ(capture.sink().count("KV watch buffer full, dropping event"), 1U);
  auto events = *drive(manager_->poll_subscription(id, std::string(kOwner)));
  ASSERT_EQ(events.size(), kWatchBufferLimit);
  // The newest event is the one dropped: had the oldest made room, the front would be k1.
  EXPECT_EQ(events.front().key, "k0");
  EXPECT_EQ(events.back().key, fmt::format("k{}", kWatchBufferLimit - 1));
  set("after");
  EXPECT_EQ(poll_keys(id), std::vector<std::string>{"after"});
}

TEST_F(KvWatchManagerTest, PushDeliveryAlsoBuffersAndOutlivesItsReceiver) {
  auto [push, pushed] = kv_push_channel();
  const auto id = manager_->create_push_subscription(std::string(kOwner), watch("p"), push);
  set("p1");
  auto item = pushed.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->first, id);
  EXPECT_EQ(item->second.key, "p1");

  pushed.close();  // the module's push side is gone
  set("p2");
  // p1 was already taken from the channel and p2 found it closed, yet both are here: neither
  // outcome of the push touches the buffer or ends the task.
  EXPECT_EQ(poll_keys(id), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(KvWatchManagerTest, AfterTheStoreGoesBufferedEventsStayPollable) {
  const auto id = manager_->create_subscription(std::string(kOwner), watch(""));
  set("k");
  store_.reset();
  settle();
  EXPECT_EQ(poll_keys(id), std::vector<std::string>{"k"});
  EXPECT_TRUE(poll_keys(id).empty());
  EXPECT_EQ(manager_->remove_subscription(id, kOwner), true);
}

// At unload the module's manager goes; its forwarding tasks must not run on until the
// store closes (the host's store may live for the whole process).
TEST_F(KvWatchManagerTest, DroppingTheManagerEndsItsForwardingTasks) {
  auto channel = kv_push_channel();
  KvPushReceiver pushed = std::move(channel.second);
  // The forwarding task holds the only sender of the channel.
  manager_->create_push_subscription(std::string(kOwner), watch(""), std::move(channel.first));
  manager_->create_subscription(std::string(kOwner), watch(""));
  settle();
  // Empty, not Closed, proves the sender is still alive; without this check the Closed below could
  // have been true from the start.
  EXPECT_EQ(pushed.try_recv().error().kind, RecvError::Kind::Empty);

  manager_.reset();
  settle();
  set("k");
  // A surviving task would have delivered 'k', since the store is still open. Closed means the
  // sender was destroyed along with the task that held it.
  auto got = pushed.try_recv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RecvError::Kind::Closed);
}

}  // namespace
}  // namespace kyr::core::services
