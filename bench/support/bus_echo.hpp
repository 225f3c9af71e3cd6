#pragma once
// What the bus echo benchmarks share: the load of a run, one request through the bus
// with its latency and outcome, and the in-process C++ echo handler they compare with.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "core/message_bus/async_message_bus.hpp"
#include "open_loop.hpp"

namespace kyr::bench {

enum class EchoMode { Latency, Throughput };

struct EchoLoad {
  std::size_t payload = 0;
  std::size_t count = 0;
  double rate = 0;         // latency runs
  std::size_t window = 0;  // throughput runs
};

inline EchoLoad echo_load_for(std::size_t payload, EchoMode mode) {
  if (mode == EchoMode::Latency) return EchoLoad{payload, 5000, 2000, 0};
  return EchoLoad{payload, 50000, 0, 64};
}

struct EchoFigures {
  double p50_us = 0;
  double p99_us = 0;
  double msgs_per_s = 0;
};

struct EchoRun {
  std::shared_ptr<core::message_bus::AsyncMessageBus> bus;
  core::ModuleId client;
  core::ModuleId target;
  core::message_bus::SharedBytes payload;
  EchoLoad load;
  std::vector<std::int64_t> latencies;
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> finished{0};
  std::atomic<std::uint64_t> next{0};
  std::promise<void> done;
};

// Request i: an "echo" message whose reply must carry as many bytes as were sent.
inline boost::asio::awaitable<void> echo_request(EchoRun* run, std::size_t i) {
  using namespace core::message_bus;
  BusMessage message;
  message.topic = "echo";
  message.payload = run->payload;
  const auto sent = std::chrono::steady_clock::now();
  auto result = co_await run->bus->send_request(run->client, core::MessageTarget::module(run->target),
                                                std::move(message), core::Duration{10, 0});
  run->latencies[i] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent).count();
  const auto* reply = result ? std::get_if<Response::Message>(&result->value) : nullptr;
  if (reply != nullptr && reply->message.payload && reply->message.payload->size() == run->payload->size()) {
    run->completed.fetch_add(1);
  } else {
    run->failed.fetch_add(1);
  }
  if (run->finished.fetch_add(1) + 1 == run->load.count) run->done.set_value();
}

// The in-process form: a C++ handler answering with a new copy of the payload, one
// message at a time, as a module does.
inline boost::asio::awaitable<void> in_process_echo(core::message_bus::HandlerReceiver rx) {
  using namespace core::message_bus;
  std::optional<HandlerEnvelope> slot;
  for (;;) {
    auto got = co_await rx.recv_into(slot);
    if (!got) co_return;
    auto& envelope = *slot;
    BusMessage reply;
    reply.topic = std::move(envelope.message.topic);
    reply.payload = std::make_shared<const std::vector<std::uint8_t>>(*envelope.message.payload);
    (void)envelope.reply.try_send(Response{Response::Message{std::move(reply)}});
    slot.reset();
  }
}

// Runs one load of echo requests from `client` to `target` and waits for its end:
// `window` requests kept in flight, or, when the window is 0, requests sent at `rate`.
// Returns the seconds it took and the run with its latencies and counts.
inline std::pair<double, std::shared_ptr<EchoRun>> run_echo_load(const boost::asio::any_io_executor& executor,
                                                                 std::shared_ptr<core::message_bus::AsyncMessageBus> bus,
                                                                 core::ModuleId client, core::ModuleId target,
                                                                 const EchoLoad& load) {
  auto run = std::make_shared<EchoRun>();
  run->bus = std::move(bus);
  run->client = std::move(client);
  run->target = std::move(target);
  run->payload = std::make_shared<const std::vector<std::uint8_t>>(load.payload, 0x5a);
  run->load = load;
  run->latencies.assign(load.count, 0);
  auto finished = run->done.get_future();
  const auto start = std::chrono::steady_clock::now();
  if (load.window > 0) {
    for (std::size_t k = 0; k < load.window; ++k) {
      boost::asio::co_spawn(executor, lane<EchoRun, echo_request>(run), boost::asio::detached);
    }
  } else {
    boost::asio::co_spawn(executor, drive_at_rate<EchoRun, echo_request>(run), boost::asio::detached);
  }
  finished.wait();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), run};
}

}  // namespace kyr::bench
