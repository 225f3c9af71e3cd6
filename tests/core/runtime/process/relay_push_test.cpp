/*
 * Runs the bus relay and the key-value push task against a connected local socket pair, with a
 * coroutine in the test playing the module at the far end. The fixture puts the host end in a
 * ProcessModuleHandle behind a lock, and relay, push task and fake module share one io context
 * that moves only while a test turns it. Relay tests put messages into a bounded channel, inspect
 * the envelopes that reach the socket and read the answers from one reply channel per message.
 * Push tests do the same with change events, and also check that a held lock delays writing and
 * that a lost stream ends the task.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <capnp/serialize.h>

#include "core/async/bounded_channel.hpp"
#include "core/runtime/process/ipc_test_support.hpp"
#include "core/runtime/process/kv_push.hpp"
#include "core/runtime/process/relay.hpp"
#include "schema/dispatch_services.capnp.h"
#include "schema/process_ipc.capnp.h"
#include "support/manual_io.hpp"

namespace kyr::core::process {
namespace {

namespace asio = boost::asio;
namespace bus = message_bus;
using namespace std::chrono_literals;
using testing::bytes_of;

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

Bytes reply_payload(bool success, std::string_view data, std::string_view error = {}) {
  return testing::message<schema::process::ResponsePayload>([&](auto root) {
    root.setSuccess(success);
    root.setData(capnp::Data::Reader(reinterpret_cast<const capnp::byte*>(data.data()), data.size()));
    // Cap'n Proto text needs a NUL right after its last character, so a failure must pass a
    // literal or a whole string, not a slice. The default view has no such character and serves
    // successes only.
    if (!success) root.initError().setMessage(capnp::Text::Reader(error.data(), error.size()));
  });
}

// Reads a flat Cap'n Proto message written by the host.
struct Flat {
  // Bytes promises no word alignment, so the data is copied into words. The size rounds down: 20
  // bytes make 2 words and the last 4 are dropped.
  explicit Flat(const Bytes& b) : words(kj::heapArray<capnp::word>(b.size() / sizeof(capnp::word))) {
    std::memcpy(words.begin(), b.data(), words.size() * sizeof(capnp::word));
  }
  kj::Array<capnp::word> words;
  // The reader points into `words` without copying, so the Flat must be a named local that
  // outlives the reader and every root, text or data taken from it.
  capnp::FlatArrayMessageReader reader() { return capnp::FlatArrayMessageReader(words); }
};

// A module that answers each Handle with the payload it got, prefixed by "echo:", or
// with an error for the topic "fail".
asio::awaitable<void> echo_module(IpcStream* stream, std::vector<IpcEnvelopeRecord>* seen) {
  for (;;) {
    auto got = co_await read_envelope(*stream);
    if (!got) co_return;
    // Recorded before the answer is written, so a full `seen` does not mean that the replies have
    // arrived; tests have to wait for those separately.
    seen->push_back(*got);
    if (got->message_type != IpcMessageType::Handle) continue;
    Flat flat(got->payload);
    auto reader = flat.reader();
    auto root = reader.getRoot<schema::process::HandlePayload>();
    const std::string topic = root.getTopic();
    const auto body = root.getPayload();
    const std::string data(reinterpret_cast<const char*>(body.begin()), body.size());
    // The request id goes back unchanged, because the host uses it to match an answer to the
    // message that waits for it.
    IpcEnvelopeRecord answer{IpcMessageType::Response, got->request_id, got->module_id, {}, std::nullopt, 0, 0};
    if (topic == "fail") {
      answer.payload = reply_payload(false, "", "no such thing");
    } else {
      answer.payload = reply_payload(true, "echo:" + data);
    }
    (void)co_await write_envelope(*stream, answer);
  }
}

class RelayAndPush : public core::testing::ManualIo {
 protected:
  void SetUp() override {
    IpcStream host_end(io_);
    asio::local::connect_pair(host_end, module_end);
    module = std::make_shared<ProcessModuleHandle>(ModuleId{"echo", "1.2.0", "a1"}, std::move(host_end), std::nullopt,
                                                   nullptr);
    // Both pointers lead to the same handle: tasks go through the lock of `shared`, while tests
    // use `module` to look at its counters and stream directly.
    shared = std::make_shared<LockedProcessHandle>(module);
  }

  // Runs the loop until `ready` holds (real socket I/O needs the reactor to turn).
  template <class Pred>
  void run_until(Pred ready) {
    // At most 500 turns of up to 10 ms, so about 5 s when idle. An io context that ran out of work
    // stays stopped, and without restart() the next run would return at once.
    for (int i = 0; i < 500 && !ready(); ++i) {
      io_.restart();
      io_.run_one_for(10ms);
    }
    ASSERT_TRUE(ready());
  }

  void expect_push_ends();

  IpcStream module_end{io_};
  std::shared_ptr<ProcessModuleHandle> module;
  SharedProcessHandle shared;
};

struct Delivery {
  std::string topic;
  std::string payload;
  // When false, the reply receiver is destroyed right after the send instead of being kept in
  // `replies`.
  bool keep_waiting = true;
};

TEST_F(RelayAndPush, RelayAnswersEachMessageOnItsOwnReplyChannel) {
  std::vector<IpcEnvelopeRecord> seen;
  asio::co_spawn(io_, echo_module(&module_end, &seen), asio::detached);
  auto [to_relay, input] = bounded_channel<bus::HandlerEnvelope>(bus::kHandlerChannelCapacity);
  // The future is only ever polled: the loop runs on this same thread, so a blocking wait would
  // stop the relay it waits for.
  auto relay = asio::co_spawn(io_, relay_bus_messages(module->module_id, std::move(input), shared), asio::use_future);

  // "gone" leaves no receiver behind, so `replies` has four entries and index 3 belongs to
  // "after", not to "gone".
  const Delivery deliveries[] = {{"greet", "hi"}, {"empty", ""}, {"fail", "x"}, {"gone", "late", false}, {"after", "ok"}};
  std::vector<BoundedReceiver<bus::Response>> replies;
  for (const auto& d : deliveries) {
    auto [reply, reply_rx] = bounded_channel<bus::Response>(1);
    bus::BusMessage m;
    m.topic = d.topic;
    m.payload = std::make_shared<const Bytes>(bytes_of(d.payload));
    // The loop has not turned since the relay was spawned, so all five messages must fit in the
    // channel at once.
    ASSERT_TRUE(to_relay.try_send(bus::HandlerEnvelope{std::move(m), ModuleId{"caller", "1.0.0", "c"}, std::move(reply)})
                    .has_value());
    // A requester that stopped waiting drops its end; the relay goes on quietly.
    if (d.keep_waiting) replies.push_back(std::move(reply_rx));
  }
  run_until([&] { return seen.size() == std::size(deliveries); });
  std::optional<bus::Response> last;
  run_until([&] {
    if (!last) {
      // try_recv takes the response out of the channel, so it is kept in `last` for the checks
      // below. The module answers in order, which makes this the last answer to be written.
      auto got = replies.back().try_recv();
      if (got) last = std::move(*got);
    }
    return last.has_value();
  });

  // Order on the wire is channel order; every payload went as a HandlePayload.
  for (std::size_t i = 0; i < std::size(deliveries); ++i) {
    Flat flat(seen[i].payload);
    auto reader = flat.reader();
    auto root = reader.getRoot<schema::process::HandlePayload>();
    EXPECT_EQ(std::string(root.getTopic()), deliveries[i].topic);
    EXPECT_TRUE(root.hasPayload()) << "an empty payload is an empty Data, not null";
    EXPECT_FALSE(root.hasReserved());
    // The source is the fixed "runtime", not the "caller" id given in the handler envelope.
    EXPECT_EQ(std::string(root.getSource()), "runtime");
    // Numbering starts at 1 on a fresh handle: index 0 is "req-1" and index 4 is "req-5".
    EXPECT_EQ(seen[i].request_id, fmt::format("req-{}", i + 1));
  }
  // Fit for indexes 0 to 2 only, since the wait above has already emptied channel 3. It uses
  // EXPECT because a fatal assertion cannot return from a lambda that yields a value.
  auto take = [&](std::size_t i) {
    auto got = replies[i].try_recv();
    EXPECT_TRUE(got.has_value()) << "reply " << i;
    return got ? std::move(*got) : bus::Response{};
  };
  auto first = take(0);
  ASSERT_TRUE(std::holds_alternative<bus::Response::Message>(first.value));
  EXPECT_EQ(std::get<bus::Response::Message>(first.value).message.topic, "greet");
  EXPECT_EQ(text_of(*std::get<bus::Response::Message>(first.value).message.payload), "echo:hi");
  auto empty = take(1);
  ASSERT_TRUE(std::holds_alternative<bus::Response::Message>(empty.value));
  EXPECT_EQ(text_of(*std::get<bus::Response::Message>(empty.value).message.payload), "echo:");
  auto failed = take(2);
  ASSERT_TRUE(std::holds_alternative<bus::Response::Error>(failed.value));
  EXPECT_EQ(std::get<bus::Response::Error>(failed.value).text,
            "Runtime error: Module echo@1.2.0/a1 returned error: no such thing");
  auto after = std::move(*last);
  ASSERT_TRUE(std::holds_alternative<bus::Response::Message>(after.value));
  EXPECT_EQ(text_of(*std::get<bus::Response::Message>(after.value).message.payload), "echo:ok");

  // The bus letting go of the handler ends the relay.
  { auto closing = std::move(to_relay); }
  // The sender was moved into a block that has just ended, so the channel is closed; the future
  // turns ready once the relay coroutine returns.
  run_until([&] { return relay.wait_for(0s) == std::future_status::ready; });
}

// Reads every envelope off the module's end.
asio::awaitable<void> collect(IpcStream* stream, std::vector<IpcEnvelopeRecord>* seen);

// A module that answers nothing holds the relay at its bound of messages in flight; the
// rest wait in the channel, and each answer lets one more out.
TEST_F(RelayAndPush, MessagesInFlightAreBounded) {
  std::vector<IpcEnvelopeRecord> seen;
  asio::co_spawn(io_, collect(&module_end, &seen), asio::detached);
  auto [to_relay, input] = bounded_channel<bus::HandlerEnvelope>(bus::kHandlerChannelCapacity);
  asio::co_spawn(io_, relay_bus_messages(module->module_id, std::move(input), shared), asio::detached);
  std::vector<BoundedReceiver<bus::Response>> replies;
  // Ten more than the bound, so that some messages must still be waiting when the relay stops
  // sending.
  for (std::size_t i = 0; i < kMaxRelayedInFlight + 10; ++i) {
    auto [reply, reply_rx] = bounded_channel<bus::Response>(1);
    bus::BusMessage m;
    m.topic = "t";
    ASSERT_TRUE(to_relay.try_send(bus::HandlerEnvelope{std::move(m), ModuleId{"caller", "1.0.0", "c"}, std::move(reply)})
                    .has_value());
    replies.push_back(std::move(reply_rx));
  }
  // Several steps per message: run_until's cap is too short here.
  for (int i = 0; i < 20000 && seen.size() < kMaxRelayedInFlight; ++i) {
    io_.restart();
    io_.run_one_for(10ms);
  }
  // The loop above stops the moment the bound is reached. These extra turns give the relay time to
  // overrun it, which would otherwise go unnoticed.
  for (int i = 0; i < 300; ++i) {
    io_.restart();
    io_.run_one_for(1ms);
  }
  EXPECT_EQ(seen.size(), kMaxRelayedInFlight);
  // Taking the lock has to succeed at once, so the relay may not hold the stream while it waits
  // for answers.
  EXPECT_EQ(module->ipc_stream->try_lock().value()->connection()->pending(), kMaxRelayedInFlight);

  // Answers the fourth request while the first three stay open, so the reply must be matched by id
  // and not by order. It frees one place, which lets exactly one waiting message out.
  IpcEnvelopeRecord answer{IpcMessageType::Response, seen[3].request_id, "echo@1.2.0/a1", reply_payload(true, "ok"),
                           std::nullopt, 0, 0};
  ASSERT_TRUE(drive(write_envelope(module_end, answer)).has_value());
  run_until([&] { return seen.size() == kMaxRelayedInFlight + 1; });
  auto got = replies[3].try_recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<bus::Response::Message>(got->value));
  EXPECT_EQ(text_of(*std::get<bus::Response::Message>(got->value).message.payload), "ok");
}

// Reads KvChangeNotification envelopes off the module's end.
asio::awaitable<void> collect(IpcStream* stream, std::vector<IpcEnvelopeRecord>* seen) {
  // Nothing is written back here, so a request stays unanswered until the test itself writes a
  // response.
  for (;;) {
    auto got = co_await read_envelope(*stream);
    if (!got) co_return;
    seen->push_back(*got);
  }
}

TEST_F(RelayAndPush, ChangesArePushedAsWatchEventsNumberedWithTheRequests) {
  std::vector<IpcEnvelopeRecord> seen;
  asio::co_spawn(io_, collect(&module_end, &seen), asio::detached);
  for (int i = 0; i < 4; ++i) (void)module->next_request_number();  // the counter now reads 5
  auto [push, input] = services::kv_push_channel();
  auto task = asio::co_spawn(io_, push_kv_notifications(module->module_id, std::move(input), shared), asio::use_future);

  // Held by a long exchange: nothing may be written until it is released.
  auto hold = [](SharedProcessHandle h) -> asio::awaitable<std::optional<LockedProcessHandle::Guard>> {
    // The coroutine holds its own copy of the handle, and the lambda captures nothing, so
    // suspending does not depend on the caller's variables.
    co_return co_await h->lock();
  };
  // Must be taken before the first event is sent, or the push task could get the lock first and
  // write straight away.
  auto guard = drive(hold(shared));
  ASSERT_TRUE(push.try_send({"sub-1", services::KvChangeEvent::set("k", bytes_of("v"))}).has_value());
  ASSERT_TRUE(push.try_send({"sub-2", services::KvChangeEvent::set("k", bytes_of("v"))}).has_value());
  ASSERT_TRUE(push.try_send({"sub-1", services::KvChangeEvent::deleted("gone")}).has_value());
  // Gives the task time to pick up an event and reach the lock; without these turns an empty
  // `seen` would prove nothing.
  for (int i = 0; i < 20; ++i) {
    io_.restart();
    io_.run_one_for(1ms);
  }
  EXPECT_TRUE(seen.empty());
  guard.reset();
  run_until([&] { return seen.size() == 3; });

  struct Expect {
    const char* id;
    std::uint8_t op;
    const char* sub;
    const char* key;
    const char* value;
  };
  // Numbers follow the module's one request counter, not the subscription: sub-1 gets 5 and 7,
  // sub-2 gets 6. Operation 0 is a set and 1 a delete.
  const Expect expected[] = {{"kv-push-5", 0, "sub-1", "k", "v"}, {"kv-push-6", 0, "sub-2", "k", "v"},
                             {"kv-push-7", 1, "sub-1", "gone", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].message_type, IpcMessageType::KvChangeNotification);
    EXPECT_EQ(seen[i].request_id, expected[i].id);
    EXPECT_EQ(seen[i].module_id, "echo@1.2.0/a1");
    Flat flat(seen[i].payload);
    auto reader = flat.reader();
    auto event = reader.getRoot<schema::dispatch::KvWatchEvent>();
    EXPECT_EQ(event.getOperation(), expected[i].op);
    EXPECT_EQ(std::string(event.getSubscriptionId()), expected[i].sub);
    EXPECT_EQ(std::string(event.getKey()), expected[i].key);
    EXPECT_TRUE(event.hasValue()) << "a delete still carries an empty value";
    const auto v = event.getValue();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.begin()), v.size()), expected[i].value);
  }
  // The three pushes used 5, 6 and 7, so this call itself draws 8; a skipped or repeated number
  // would show here.
  EXPECT_EQ(module->next_request_number(), 8u);

  // The channel closing ends the task.
  { auto closing = std::move(push); }
  run_until([&] { return task.wait_for(0s) == std::future_status::ready; });
}

// A write to a closed peer may be taken by the kernel once; the task ends at the first
// failure and writes nothing afterwards.
void RelayAndPush::expect_push_ends() {
  auto [push, input] = services::kv_push_channel();
  auto task = asio::co_spawn(io_, push_kv_notifications(module->module_id, std::move(input), shared), asio::use_future);
  // Stops sending as soon as the task is done, since its end of the channel is then gone. Three
  // tries leave room for a first write that still succeeds.
  for (int i = 0; i < 3 && task.wait_for(0s) != std::future_status::ready; ++i) {
    ASSERT_TRUE(push.try_send({"s", services::KvChangeEvent::set("k", bytes_of("v"))}).has_value());
    for (int j = 0; j < 20; ++j) {
      io_.restart();
      io_.run_one_for(1ms);
    }
  }
  EXPECT_EQ(task.wait_for(0s), std::future_status::ready);
}

TEST_F(RelayAndPush, AClosedSocketEndsDelivery) {
  module_end.close();
  expect_push_ends();
}

TEST_F(RelayAndPush, AHandleWithoutStreamEndsDelivery) {
  auto take = [](std::shared_ptr<ProcessModuleHandle> m) -> asio::awaitable<void> {
    // The guard is released when this coroutine ends, so the push task is not blocked by the lock
    // but meets a handle whose stream was reset. The module's end stays open, unlike in the test
    // above.
    auto s = co_await m->ipc_stream->lock();
    s->reset();
  };
  drive(take(module));
  expect_push_ends();
}

}  // namespace
}  // namespace kyr::core::process
