#pragma once
// Closed-loop load of the three-node write benchmarks: `clients` threads, each sending
// one write after another, the warm-up before it, and the KvPut-like payload and etcd
// put client both sides share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "etcd_peer.hpp"
#include "percentile.hpp"

namespace kyr::bench {

struct LoopFigures {
  double ops_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t failed = 0;
};

// One client's write of request number i: true when it committed.
using LoopClient = std::function<bool(std::uint64_t)>;
// Makes one client, on the thread that then uses it.
using ClientMaker = std::function<LoopClient()>;

// `clients` threads, each sending one write after another for `seconds`. The clock
// starts once every client is made: a side that admits few new connections a second
// would otherwise spend the measurement connecting.
inline LoopFigures closed_loop(int clients, double seconds, const ClientMaker& make_client) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failed{0};
  std::latch made(clients);
  std::vector<std::vector<std::int64_t>> lat(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto put = make_client();
      made.count_down();
      go.wait(false);
      std::uint64_t i = static_cast<std::uint64_t>(c) << 32;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        const bool ok = put(i++);
        const auto t1 = Clock::now();
        if (ok) {
          lat[static_cast<std::size_t>(c)].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  made.wait();
  const auto start = Clock::now();
  go.store(true);
  go.notify_all();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  LoopFigures f;
  f.ops_per_s = static_cast<double>(all.size()) / elapsed;
  f.p50_us = percentile_us(all, 50);
  f.p99_us = percentile_us(all, 99);
  f.failed = failed.load();
  return f;
}

// `clients` threads writing until `writes` writes have succeeded between them.
inline void warm_up(int clients, std::uint64_t writes, const ClientMaker& make_client) {
  if (writes == 0) {
    (void)closed_loop(4, 1.0, make_client);
    return;
  }
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto put = make_client();
      std::uint64_t i = (static_cast<std::uint64_t>(c) << 32) | (std::uint64_t{1} << 31);
      // A side that keeps failing stops too, rather than warming for ever.
      while (done.load(std::memory_order_relaxed) < writes && failed.load(std::memory_order_relaxed) < writes) {
        (put(i++) ? done : failed).fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Writes before measuring: KYR_BENCH_RAFT_WARM, default 100000. A node keeps the
// request ids of its last 100,000 entries and carries them in every snapshot, so a
// fresh cluster is measured before its steady state.
inline std::uint64_t warm_writes() {
  const char* text = std::getenv("KYR_BENCH_RAFT_WARM");
  if (text == nullptr || *text == '\0') return 100000;
  char* end = nullptr;
  const auto n = std::strtoull(text, &end, 10);
  if (*end != '\0' || n > 100000000) throw std::runtime_error("KYR_BENCH_RAFT_WARM: a count of writes up to 100000000");
  return n;
}

// The 64-byte value of write i.
inline std::string put_value(std::uint64_t i) {
  std::string v(64, 'v');
  const auto s = std::to_string(i);
  v.replace(0, s.size(), s);
  return v;
}

// Clients putting k<i mod 1000> = put_value(i) through etcd's v3 HTTP/JSON gateway on
// `port`, one keep-alive connection each.
inline ClientMaker etcd_put_clients(int port) {
  return [port] {
    auto c = std::make_shared<HttpClient>(port);
    return LoopClient([c](std::uint64_t i) {
      return c->post("/v3/kv/put", etcd_put_body(std::string("k").append(std::to_string(i % 1000)), put_value(i)))
          .has_value();
    });
  };
}

}  // namespace kyr::bench
