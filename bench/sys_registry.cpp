// sys.registry.list of 100 registered modules, asked by a module through the real bus,
// beside the same request answered by a trivial echo module on the same bus (the peer:
// what the bus round trip alone costs). "warm" keeps the system module's 2-second
// summary cache fresh, "cold" makes every request rebuild it from the registry.
//
// Latency: one request at a time, p50 and p99 of the round trip. Throughput: 64 requests
// in flight, requests per second. Run on the measurement cores, e.g.
// taskset -c 0-1 build/bench/bench/bench_sys_registry.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "host/sys/sys_module.hpp"
#include "support/percentile.hpp"
#include "support/quiet_log.hpp"
#include "support/register_module.hpp"

namespace {

namespace asio = boost::asio;
using namespace kyr;
using Clock = std::chrono::steady_clock;

// A mesh of one node for the system module to run against: it leads itself, KV writes succeed and
// are dropped, KV reads find nothing, and no registry or transport is offered. Every method
// completes without suspending, so the mesh adds no waiting to a measured request.
class BenchNode final : public core::mesh::RuntimeMesh {
 public:
  [[nodiscard]] std::string node_id() const override { return "node-1"; }
  asio::awaitable<core::mesh::MeshResult<void>> start(std::vector<std::string>,
                                                      std::map<std::string, asio::ip::tcp::endpoint>, bool) override {
    co_return core::mesh::MeshResult<void>{};
  }
  asio::awaitable<core::mesh::MeshResult<void>> init_router() override { co_return core::mesh::MeshResult<void>{}; }
  asio::awaitable<bool> is_leader() override { co_return true; }
  // Must match `node_id()` and `parts.node_id`, so that the leader named here is this node.
  asio::awaitable<std::optional<std::string>> get_leader_id() override { co_return std::string("node-1"); }
  asio::awaitable<core::mesh::MeshResult<std::optional<std::vector<std::uint8_t>>>> kv_get(std::string) override {
    co_return std::optional<std::vector<std::uint8_t>>{};
  }
  asio::awaitable<core::mesh::MeshResult<void>> kv_set(std::string, std::vector<std::uint8_t>) override {
    co_return core::mesh::MeshResult<void>{};
  }
  asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> distributed_registry() override { co_return nullptr; }
  asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> worker_registry() override { co_return nullptr; }
  asio::awaitable<bool> set_capability_invalidation_callback(core::mesh::CapabilityInvalidationCallback) override {
    co_return false;
  }
  asio::awaitable<bool> set_capability_event_callback(core::mesh::CapabilityEventCallback) override { co_return false; }
  asio::awaitable<std::shared_ptr<core::mesh::MeshTransport>> transport() override { co_return nullptr; }
};

// Answers every request with its own payload, one at a time, as the system module serves.
asio::awaitable<void> echo_loop(core::message_bus::HandlerReceiver inbox) {
  for (;;) {
    // An empty result means the inbox is closed, which is how `~Host` ends this loop. Requests are
    // taken strictly in turn: the next one is received only after the reply to the last was handed
    // over.
    auto got = co_await inbox.recv();
    if (!got) co_return;
    core::message_bus::Response response;
    response.value = core::message_bus::Response::Message{got->message};
    (void)got->reply.try_send(std::move(response));
  }
}

// Everything one benchmark run needs: a two-thread runtime, the filled registry, the bus, the echo
// module and the system module. `runtime` is declared first and so destroyed last, after the
// members whose work ran on it.
struct Host {
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<core::registry::InMemoryRegistry> registry = core::registry::InMemoryRegistry::create();
  std::shared_ptr<core::message_bus::AsyncMessageBus> bus;
  std::optional<core::TaskHandle> sys_task;
  std::optional<core::message_bus::HandlerSender> echo_sender;
  core::CancellationToken stop;
  core::ModuleId client{"client", "1.0.0", "c"};

  explicit Host(bool cold) {
    (void)runtime.start();
    // Gives mod0 to mod99, each providing its own service svc.0 to svc.99. The client and the echo
    // module are registered as well, so the registry already holds 102 entries before the system
    // module is added.
    for (int i = 0; i < 100; ++i) {
      bench::register_module(runtime, *registry, core::ModuleId{fmt::format("mod{}", i), "1.0.0", "i"},
                             {fmt::format("svc.{}", i)}, {});
    }
    // The client declares both services that `run` may address, so one identity serves the
    // measured case and the peer.
    bench::register_module(runtime, *registry, client, {}, {"sys.registry", "echo"});
    bench::register_module(runtime, *registry, core::ModuleId{"echo", "1.0.0", "e"}, {"echo"}, {});
    bus = core::block_on(runtime, core::message_bus::AsyncMessageBus::create(registry));
    // The capacity of 10000 is far above the 64 requests in flight at most, so a full echo inbox
    // does not shape the peer figure.
    auto [sender, receiver] = core::bounded_channel<core::message_bus::HandlerEnvelope>(10000);
    // Kept beside the sender given to the bus, because the destructor needs a handle to close the
    // inbox.
    echo_sender = sender;
    (void)core::block_on(runtime, bus->register_handler(core::ModuleId{"echo", "1.0.0", "e"}, sender));
    // The receiver is passed by value and moved into the coroutine's frame, so the detached loop
    // owns its inbox after this constructor returns.
    auto echo = [](core::message_bus::HandlerReceiver r) { return echo_loop(std::move(r)); };
    asio::co_spawn(runtime.executor(), echo(std::move(receiver)), asio::detached);

    host::sys::SysModuleParts parts;
    parts.node_id = "node-1";
    parts.mesh = std::make_shared<BenchNode>();
    parts.config = std::make_shared<host::HostConfig>();
    if (cold) {
      // Every reading three seconds after the last: the cache is always stale.
      auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
      // Reading n of this clock gives 3n seconds: 0, 3, 6 and so on. Two readings are thus at
      // least 3 seconds apart, more than the 2 seconds a summary stays fresh, however quickly
      // requests arrive. The callback shares ownership of `ticks`, since it is used long after the
      // constructor ends, and the atomic step gives concurrent readers different times.
      parts.customize = [ticks](host::sys::SysModule& m) {
        m.monotonic_now = [ticks] { return Clock::time_point(std::chrono::seconds(3 * ticks->fetch_add(1))); };
      };
    }
    auto started = core::block_on(runtime, host::sys::register_sys_module(registry, bus, std::move(parts), stop));
    // Stays empty if registration failed; the destructor then has no task to wait for.
    if (started) sys_task = std::move(*started);
  }
  // Teardown runs from the users of the bus down to the runtime: the system module is cancelled
  // and given up to two seconds, the echo inbox is closed, then the bus is released. The runtime
  // stops last because the waits above still need its threads.
  ~Host() {
    stop.cancel();
    if (sys_task) (void)core::block_on(runtime, sys_task->wait_for(std::chrono::seconds(2)));
    // The echo loop ends on a closed inbox before the bus goes.
    echo_sender->close();
    // The echo loop was spawned detached, so there is no handle to wait on. A pause of 50 ms on
    // the runtime gives it time to see the closed inbox and return.
    auto pause = []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    };
    core::block_on(runtime, pause());
    echo_sender.reset();
    bus.reset();
    runtime.stop();
    runtime.join();
  }

  // True only when a reply came back and holds a message. A failed request, or a reply with
  // another alternative, counts as false, so callers need just one failure count. Strings are
  // taken by value because the coroutine outlives the call expression.
  asio::awaitable<bool> ask(std::string service, std::string topic) {
    core::message_bus::BusMessage m;
    m.topic = std::move(topic);
    auto r = co_await bus->send_request(client, core::MessageTarget::service(std::move(service)), std::move(m),
                                        core::Duration{5, 0});
    co_return r && std::holds_alternative<core::message_bus::Response::Message>(r->value);
  }
};

// The peer answers on the "echo" service; the system module on "sys.registry".
void run(benchmark::State& state, bool sys, bool cold) {
  // Declared before `host` and so destroyed after it: log lines from the host's start and shutdown
  // are dropped too.
  bench::QuietLog quiet;
  Host host(cold);
  const std::string service = sys ? "sys.registry" : "echo";
  // Both services get the same topic, so the requests differ only in who answers.
  auto once = [](Host* h, std::string s) { return h->ask(std::move(s), "sys.registry.list"); };
  std::vector<std::int64_t> samples;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!core::block_on(host.runtime, once(&host, service))) ++failed;
    // The clock is read before `push_back` runs, so growth of the vector is not part of a sample.
    // A sample does cover the whole `block_on` call, for the peer as well. Failed requests are
    // sampled too, so read the percentiles together with `failed`.
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = bench::percentile_us(samples, 50);
  // With 5000 samples the index is 4999 * 0.99 + 0.5 = 4949.51, cut to 4949 in the sorted list.
  state.counters["p99_us"] = bench::percentile_us(samples, 99);
  state.counters["failed"] = static_cast<double>(failed);

  // Throughput: 64 lanes, 20,000 requests.
  constexpr int kLanes = 64;
  // This stage comes after the `state` loop, so the time the library prints for the benchmark
  // leaves it out; it shows only in `req_per_s` and `failed`.
  constexpr int kTotal = 20000;
  auto lane = [](Host* h, std::string s, std::shared_ptr<std::atomic<int>> left,
                 std::shared_ptr<std::atomic<int>> bad) -> asio::awaitable<void> {
    // `fetch_sub` returns the value before the subtraction, so lanes see 20000 down to 1 and send
    // exactly 20000 requests between them. Each lane then subtracts once more to find the end,
    // leaving the counter at -64, which is why it must be signed.
    while (left->fetch_sub(1) > 0) {
      if (!co_await h->ask(s, "sys.registry.list")) bad->fetch_add(1);
    }
  };
  auto left = std::make_shared<std::atomic<int>>(kTotal);
  auto bad = std::make_shared<std::atomic<int>>(0);
  const auto t0 = Clock::now();
  std::vector<std::future<void>> done;
  for (int i = 0; i < kLanes; ++i) {
    done.push_back(asio::co_spawn(host.runtime.executor(), lane(&host, service, left, bad), asio::use_future));
  }
  // The lanes hold a plain pointer to `host`, so all of them must finish before `run` may return.
  // The elapsed time runs until the slowest lane ends.
  for (auto& f : done) f.wait();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["req_per_s"] = kTotal / secs;
  // Adds to the latency stage's count, so one figure covers both stages.
  state.counters["failed"] += bad->load();
}

void BM_SysRegistryList_Warm(benchmark::State& s) { run(s, true, false); }
void BM_SysRegistryList_Cold(benchmark::State& s) { run(s, true, true); }
// The system module is registered here too, though idle, so both cases run on the same host
// set-up.
void BM_PeerEcho(benchmark::State& s) { run(s, false, false); }

// A fixed iteration count keeps the library from calling the function repeatedly to find one. Each
// call would build a new host and send another 20000 throughput requests.
BENCHMARK(BM_SysRegistryList_Warm)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SysRegistryList_Cold)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
