#pragma once
// A bus over a registry double filled by the test, with module handlers that answer,
// forward, stall or drop the reply, and a fake mesh router.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/message_bus/async_message_bus.hpp"
#include "support/registry_double.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::message_bus::testing {

namespace asio = boost::asio;

inline BusMessage text_message(std::string topic, std::string body = {}) {
  BusMessage m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
  return m;
}

inline std::string body_of(const BusMessage& m) { return std::string(m.payload->begin(), m.payload->end()); }

inline Duration millis(std::uint64_t ms) {
  return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

// A live endpoint registered now.
inline endpoints::EndpointRecord endpoint_record(std::string id, ModuleId owner, std::string capability = {}) {
  endpoints::EndpointRecord r;
  r.endpoint_id = std::move(id);
  r.owner = std::move(owner);
  r.required_capability = std::move(capability);
  r.registered_at = std::chrono::steady_clock::now();
  return r;
}

inline Response reply_with(BusMessage m) { return Response{Response::Message{std::move(m)}}; }
inline Response forward_to(BusMessage m, MessageTarget t) {
  return Response{Response::Forward{std::move(m), std::move(t)}};
}

// A module's handler: records what it receives and answers through `answer`. An empty
// `answer` stalls (keeps the reply sender unanswered); one returning nothing drops it.
class TestHandler {
 public:
  using Answer = std::function<std::optional<Response>(const HandlerEnvelope&)>;

  struct Seen {
    std::string topic;
    ModuleId sender;
    SharedBytes payload;
  };

  TestHandler(Answer answer, std::chrono::milliseconds delay) : answer_(std::move(answer)), delay_(delay) {}

  // Waits (at most 10 s) until `n` envelopes have arrived.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

  // Answers the oldest request a stalling handler holds; false when it holds none.
  bool answer_held(Response response) {
    std::optional<BoundedSender<Response>> reply;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      reply.emplace(std::move(held_.front()));
      held_.erase(held_.begin());
    }
    return reply->try_send(std::move(response)).has_value();
  }

  // Whether serve() has returned (its channel closed).
  [[nodiscard]] bool ended() const { return ended_.load(); }

  static asio::awaitable<void> serve(HandlerReceiver rx, std::shared_ptr<TestHandler> self) {
    for (;;) {
      auto got = co_await rx.recv();
      if (!got) {
        self->ended_.store(true);
        co_return;
      }
      HandlerEnvelope envelope = std::move(*got);
      {
        std::lock_guard lock(self->mutex_);
        self->seen_.push_back(Seen{envelope.message.topic, envelope.sender, envelope.message.payload});
      }
      self->changed_.notify_all();
      if (self->delay_.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, self->delay_);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (!self->answer_) {
        std::lock_guard lock(self->mutex_);
        self->held_.push_back(std::move(envelope.reply));
        continue;
      }
      auto answer = self->answer_(envelope);
      if (answer) (void)envelope.reply.try_send(std::move(*answer));
    }
  }

 private:
  Answer answer_;
  std::chrono::milliseconds delay_;
  std::optional<std::chrono::milliseconds> late_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<BoundedSender<Response>> held_;
  std::atomic<bool> ended_{false};
};

// Answers every request with a message of the same topic and the body "echo:" + body.
inline TestHandler::Answer echo() {
  return [](const HandlerEnvelope& e) -> std::optional<Response> {
    return reply_with(text_message(e.message.topic, "echo:" + body_of(e.message)));
  };
}

// Answers each routed request with a reply carrying the service key as body, after
// `delay`.
class FakeMeshRouter final : public MeshRouter {
 public:
  explicit FakeMeshRouter(std::chrono::milliseconds delay = {}) : delay_(delay) {}
  // A router that ends each call itself a little after its deadline, as a real one
  // does once its bookkeeping for the timed-out node is done.
  static std::shared_ptr<FakeMeshRouter> timing_out(std::chrono::milliseconds late) {
    auto router = std::make_shared<FakeMeshRouter>();
    router->late_ = late;
    return router;
  }

  asio::awaitable<Result<Response>> route_message(std::string service_key, BusMessage message,
                                                  std::chrono::steady_clock::time_point deadline) override {
    {
      std::lock_guard lock(mutex_);
      keys_.push_back(service_key);
      deadlines_.push_back(deadline);
    }
    if (late_) {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline + *late_);
      co_await timer.async_wait(asio::use_awaitable);
      co_return fail(CoreError::runtime("Remote routing failed: Timeout routing to service: " + service_key));
    }
    if (delay_.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return reply_with(text_message(message.topic, "remote:" + service_key));
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  std::vector<std::chrono::steady_clock::time_point> deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  std::chrono::milliseconds delay_;
  std::optional<std::chrono::milliseconds> late_;
  mutable std::mutex mutex_;
  std::vector<std::string> keys_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
};

class BusFixture : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    bus_ = run(AsyncMessageBus::with_config(registry_, config_));
  }

  // Nothing may be left suspended when the run time goes: a frame destroyed then could
  // wake another through a channel that is already torn down.
  void TearDown() override {
    if (bus_) run(bus_->join_workers(std::chrono::seconds(1)));
    bus_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const auto& handler : handlers_) {
      while (!handler->ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    handlers_.clear();
  }

  // Registers a module (instance "i1" unless given) with the registry.
  ModuleId add_module(const std::string& name, std::vector<std::string> provides,
                      std::vector<std::string> requires_list, std::string version = "1.0.0",
                      std::string instance = "i1") {
    ModuleId id{name, std::move(version), std::move(instance)};
    auto added = run(registry_->add(id, std::move(provides), std::move(requires_list)));
    EXPECT_TRUE(added.has_value()) << added.error().to_string();
    return id;
  }

  // Registers a handler channel for `id` on the bus and serves it.
  std::shared_ptr<TestHandler> serve(const ModuleId& id, TestHandler::Answer answer = echo(),
                                     std::chrono::milliseconds delay = {}) {
    auto [tx, rx] = bounded_channel<HandlerEnvelope>(kHandlerChannelCapacity);
    auto handler = std::make_shared<TestHandler>(std::move(answer), delay);
    EXPECT_TRUE(run(bus_->register_handler(id, std::move(tx))).has_value());
    asio::co_spawn(runtime_.executor(), TestHandler::serve(std::move(rx), handler), asio::detached);
    handlers_.push_back(handler);
    return handler;
  }

  Result<void> send(const ModuleId& from, MessageTarget to, BusMessage m) {
    return run(bus_->send_message(from, std::move(to), std::move(m)));
  }
  Result<Response> request(const ModuleId& from, MessageTarget to, BusMessage m, Duration timeout = millis(2000)) {
    return run(bus_->send_request(from, std::move(to), std::move(m), timeout));
  }

  // Waits (at most 10 s) until the stats satisfy `done`.
  bool wait_stats(const std::function<bool(const MessageBusStats&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(bus_->stats())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  MessageBusConfig config_{};
  std::shared_ptr<core::testing::RegistryDouble> registry_ = std::make_shared<core::testing::RegistryDouble>();
  std::shared_ptr<AsyncMessageBus> bus_;
  std::vector<std::shared_ptr<TestHandler>> handlers_;
};

}  // namespace kyr::core::message_bus::testing
