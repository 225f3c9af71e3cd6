// Our bounded channel against Asio's concurrent_channel, the alternative we did not take:
// non-waiting send/receive pairs, and a producer/consumer pair of coroutines that wait
// on each other through a small queue.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/bounded_channel.hpp"

namespace {

namespace asio = boost::asio;
using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

constexpr int kBatch = 1000;

void BM_TryPair_Ours(benchmark::State& state) {
  auto [tx, rx] = kyr::core::bounded_channel<int>(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (void)tx.try_send(i);
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TryPair_Ours);

void BM_TryPair_AsioConcurrentChannel(benchmark::State& state) {
  asio::io_context io;
  AsioChannel ch(io, kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) ch.try_send(boost::system::error_code{}, i);
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(ch.try_receive([](boost::system::error_code, int v) { benchmark::DoNotOptimize(v); }));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TryPair_AsioConcurrentChannel);

constexpr int kStream = 20000;
constexpr std::size_t kQueue = 16;

asio::awaitable<void> produce_ours(kyr::core::BoundedSender<int> tx) {
  for (int i = 0; i < kStream; ++i) (void)co_await tx.send(i);
}

asio::awaitable<void> consume_ours(kyr::core::BoundedReceiver<int> rx, long* sum) {
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) co_return;
    *sum += *r;
  }
}

void BM_Stream_Ours(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io(1);
    long sum = 0;
    {
      auto [tx, rx] = kyr::core::bounded_channel<int>(kQueue);
      asio::co_spawn(io, consume_ours(rx, &sum), asio::detached);
      asio::co_spawn(io, produce_ours(tx), asio::detached);
    }
    io.run();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_Stream_Ours)->Unit(benchmark::kMillisecond);

asio::awaitable<void> produce_asio(AsioChannel* ch) {
  for (int i = 0; i < kStream; ++i) co_await ch->async_send(boost::system::error_code{}, i, asio::use_awaitable);
  ch->close();
}

asio::awaitable<void> consume_asio(AsioChannel* ch, long* sum) {
  for (;;) {
    try {
      *sum += co_await ch->async_receive(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      co_return;  // closed
    }
  }
}

void BM_Stream_AsioConcurrentChannel(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io(1);
    long sum = 0;
    AsioChannel ch(io, kQueue);
    asio::co_spawn(io, consume_asio(&ch, &sum), asio::detached);
    asio::co_spawn(io, produce_asio(&ch), asio::detached);
    io.run();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_Stream_AsioConcurrentChannel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
