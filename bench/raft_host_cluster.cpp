// Three-node replicated writes through kyr-host: three kyr-host processes forming one
// mesh on loopback (plaintext, RBAC off), closed-loop clients on the leader (1, 16, 64
// of them), each with one authenticated admin session sending proposeCommand of an
// AddAnnotation (a target of its own per write, a 64-byte note), beside etcd 3.4 with
// three loopback members and keep-alive clients putting on its v3 HTTP/JSON gateway, in
// turns within one run. Both sides write each entry durably before answering.
//
// Then, one client a side, paced below the admin session's request limit: a read-only
// round trip on the same session (getStatus; etcd: maintenance status) beside the write,
// so that a write's time splits into the admin path (socket, JSON, session, dispatch)
// and consensus (replication, durable append, apply).
//
//   bench_raft_host_cluster [SECONDS per measurement, default 5]
//
// Before measuring, each side takes KYR_BENCH_RAFT_WARM writes (default 100000) from 64
// clients, as bench_raft_cluster does.
//
// The host answers at most 100 requests a second on one admin session and refuses the
// rest. A refused write counts as failed, not in the latencies; its client waits one
// token's time (10 ms) before the next, so that the host is not flooded with refusals.
// The warm-up sends a refused write again instead.
//
// Prints `ROW raft_host_cluster/add_annotation/<clients>/<metric> ours=.. peer=..
// ratio=.. target=..` and `ROW raft_host_cluster/round_trip/1/<metric> ...`.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/security/crypto_ed25519.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/kyr_command_json.hpp"
#include "support/closed_loop.hpp"
#include "support/etcd_peer.hpp"
#include "support/host_cluster.hpp"
#include "support/percentile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kyr::bench::ClientMaker;
using kyr::bench::LoopClient;

// The admin gate's answer past a session's request budget, and the time one token takes.
constexpr std::string_view kRateLimited = "Rate limit exceeded";
constexpr auto kTokenTime = 10ms;

struct Tally {
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex mutex;
  std::string last_failure;

  void fail(std::string why) {
    failed.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard lock(mutex);
    last_failure = std::move(why);
  }
};

// One admin session on a host, writing annotations and reading its status.
class HostClient {
 public:
  HostClient(fs::path socket, const kyr::core::security::Ed25519SigningKey& key, Tally& tally)
      : session_(std::move(socket), key), tally_(tally) {}

  // Until the session is open or `limit` passed: the gate admits few handshakes a second
  // and turns the rest away, so many clients starting together try again, spread out.
  bool open(std::chrono::seconds limit = 60s) {
    std::minstd_rand jitter(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      if (session_.request({{"method", "getStatus"}})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + jitter() % 40));
    }
    return false;
  }

  // proposeCommand of an AddAnnotation on `target`: true once committed. A refusal for
  // the rate is waited out, and the same write sent again when `again_when_refused`.
  bool write(const std::string& target, std::uint64_t i, bool again_when_refused) {
    const kyr::core::KyrCommand command{
        kyr::core::KyrCommand::AddAnnotation{"module", target, "note", kyr::bench::put_value(i), {}}};
    const auto json = kyr::core::serialize_kyr_command(command);
    if (!json) throw std::runtime_error("cannot write the command as JSON");
    const nlohmann::json request{{"method", "proposeCommand"}, {"command", nlohmann::json::parse(json->dump())}};
    for (;;) {
      const auto reply = session_.request(request);
      if (reply && reply->value("success", false)) return true;
      if (reply && reply->value("error", std::string()).starts_with(kRateLimited)) {
        tally_.refused.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(kTokenTime);
        if (again_when_refused) continue;
        return false;
      }
      // A follower or a host without an answer fails every write at once: not a flood either.
      tally_.fail(reply ? reply->dump() : "no answer");
      std::this_thread::sleep_for(kTokenTime);
      return false;
    }
  }

  // The read-only round trip: true when the host answered with its status.
  bool status() {
    const auto reply = session_.request({{"method", "getStatus"}});
    return reply && reply->contains("node_id");
  }

 private:
  kyr::bench::AdminSession session_;
  Tally& tally_;
};

// The host whose Raft node leads, once one says so.
std::size_t leader_of(kyr::bench::HostCluster& cluster, const kyr::core::security::Ed25519SigningKey& key) {
  const auto give_up = Clock::now() + 120s;
  while (Clock::now() < give_up) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      kyr::bench::AdminSession session(cluster.socket(i), key);
      const auto reply = session.request({{"method", "nodeStatus"}});
      if (reply && reply->value("role", std::string()) == "Leader") return i;
    }
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("no kyr-host leads");
}

void row(const std::string& path, double ours, double peer, const char* target) {
  std::printf("ROW raft_host_cluster/%s ours=%.1f peer=%.1f ratio=%.3f target=%s\n", path.c_str(), ours, peer,
              peer > 0 ? ours / peer : 0.0, target);
  std::fflush(stdout);
}

struct Paced {
  std::vector<std::int64_t> read_ns;
  std::vector<std::int64_t> write_ns;
  std::uint64_t failed = 0;
};

// One read and one write every `period` for `seconds`, each timed alone.
Paced paced(double seconds, const std::function<bool()>& read, const std::function<bool(std::uint64_t)>& write) {
  constexpr auto period = 25ms;  // two requests: 80 a second, inside the session's 100
  Paced out;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = Clock::now();
  for (std::uint64_t i = 0; Clock::now() < end; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    const auto t0 = Clock::now();
    const bool read_ok = read();
    const auto t1 = Clock::now();
    const bool write_ok = write(i);
    const auto t2 = Clock::now();
    if (read_ok) out.read_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    if (write_ok) out.write_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
    out.failed += (read_ok ? 0 : 1) + (write_ok ? 0 : 1);
  }
  return out;
}

// The host refuses to start beside a KYR_ variable it does not know; the children inherit
// this process's environment, so the benchmark's own settings go once read.
void drop_bench_settings() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("KYR_BENCH_")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

void run(const fs::path& root, double seconds) {
  const auto warm = kyr::bench::warm_writes();
  drop_bench_settings();
  const auto key = kyr::core::security::Ed25519SigningKey::generate();
  if (!key) throw std::runtime_error("cannot make a client key");
  kyr::bench::HostCluster hosts(root / "kyr", 3, std::nullopt);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!hosts.wait_ready(i)) {
      for (const auto& log : {hosts.log(i), fs::path(hosts.log(i).native() + ".err")}) {
        std::ifstream in(log);
        std::fprintf(stderr, "%s:\n%s\n", log.c_str(), std::string(std::istreambuf_iterator<char>(in), {}).c_str());
      }
      throw std::runtime_error("kyr-host " + hosts.id(i) + " did not become ready");
    }
  }
  const auto leader = leader_of(hosts, *key);
  const auto socket = hosts.socket(leader);
  std::fprintf(stderr, "leader: %s\n", hosts.id(leader).c_str());

  Tally tally;
  // Each phase writes targets of its own, so that every write adds an annotation.
  auto our_clients = [&](const std::string& phase, bool again_when_refused) -> ClientMaker {
    return [&, phase, again_when_refused] {
      auto c = std::make_shared<HostClient>(socket, *key, tally);
      if (!c->open()) std::fprintf(stderr, "an admin session did not open\n");
      return LoopClient([c, phase, again_when_refused](std::uint64_t i) {
        return c->write(fmt::format("{}-{}", phase, i), i, again_when_refused);
      });
    };
  };

  kyr::bench::EtcdCluster etcd(root);
  const auto etcd_at = etcd.leader();
  if (!etcd_at) throw std::runtime_error("no etcd leader");
  const int etcd_leader = etcd.client_ports()[*etcd_at];
  const auto etcd_clients = kyr::bench::etcd_put_clients(etcd_leader);

  kyr::bench::warm_up(64, warm, our_clients("warm", true));
  std::fprintf(stderr, "warmed: %llu writes refused for the rate and sent again, %llu failed\n",
               static_cast<unsigned long long>(tally.refused.exchange(0)),
               static_cast<unsigned long long>(tally.failed.exchange(0)));
  kyr::bench::warm_up(64, warm, etcd_clients);

  for (const int clients : {1, 16, 64}) {
    const auto o = kyr::bench::closed_loop(clients, seconds, our_clients(fmt::format("c{}", clients), false));
    const auto refused = tally.refused.exchange(0);
    const auto failed = tally.failed.exchange(0);
    const auto e = kyr::bench::closed_loop(clients, seconds, etcd_clients);
    std::fprintf(stderr,
                 "%d clients: ours %.0f/s p50 %.0f us p99 %.0f us (%llu refused for the rate, %llu failed%s%s); "
                 "etcd %.0f/s p50 %.0f us p99 %.0f us (%llu failed)\n",
                 clients, o.ops_per_s, o.p50_us, o.p99_us, static_cast<unsigned long long>(refused),
                 static_cast<unsigned long long>(failed), failed ? ", last: " : "",
                 failed ? tally.last_failure.c_str() : "", e.ops_per_s, e.p50_us, e.p99_us,
                 static_cast<unsigned long long>(e.failed));
    const auto path = fmt::format("add_annotation/{}/", clients);
    row(path + "ops_per_s", o.ops_per_s, e.ops_per_s, clients == 64 ? ">=0.8" : "-");
    row(path + "p50_us", o.p50_us, e.p50_us, "-");
    row(path + "p99_us", o.p99_us, e.p99_us, "-");
  }

  // Where one write's time goes: the same session's read-only round trip beside it.
  HostClient ours(socket, *key, tally);
  if (!ours.open()) throw std::runtime_error("the admin session for the round trips did not open");
  const auto o = paced(seconds, [&] { return ours.status(); },
                       [&](std::uint64_t i) { return ours.write(fmt::format("trip-{}", i), i, false); });
  kyr::bench::HttpClient peer(etcd_leader);
  const auto e = paced(seconds, [&] { return peer.post("/v3/maintenance/status", "{}").has_value(); },
                       [&](std::uint64_t i) {
                         return peer.post("/v3/kv/put", kyr::bench::etcd_put_body(fmt::format("k{}", i % 1000),
                                                                                  kyr::bench::put_value(i)))
                             .has_value();
                       });
  using kyr::bench::percentile_us;
  const double our_read = percentile_us(o.read_ns, 50);
  const double our_write = percentile_us(o.write_ns, 50);
  const double peer_read = percentile_us(e.read_ns, 50);
  const double peer_write = percentile_us(e.write_ns, 50);
  std::fprintf(stderr,
               "one client, paced: ours getStatus p50 %.0f us, write p50 %.0f us, consensus %.0f us (%zu writes, "
               "%llu failed); etcd status p50 %.0f us, put p50 %.0f us, consensus %.0f us (%zu puts, %llu failed)\n",
               our_read, our_write, our_write - our_read, o.write_ns.size(), static_cast<unsigned long long>(o.failed),
               peer_read, peer_write, peer_write - peer_read, e.write_ns.size(),
               static_cast<unsigned long long>(e.failed));
  row("round_trip/1/read_p50_us", our_read, peer_read, "-");
  row("round_trip/1/read_p99_us", percentile_us(o.read_ns, 99), percentile_us(e.read_ns, 99), "-");
  row("round_trip/1/write_p50_us", our_write, peer_write, "-");
  row("round_trip/1/write_p99_us", percentile_us(o.write_ns, 99), percentile_us(e.write_ns, 99), "-");
  row("round_trip/1/consensus_p50_us", our_write - our_read, peer_write - peer_read, "-");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (argc > 2 || !(seconds > 0 && seconds < 3600)) {
    std::fprintf(stderr, "usage: bench_raft_host_cluster [SECONDS per measurement, default 5]\n");
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("kyr-bench-raft-host-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // A host run as root starts process modules as an unprivileged user, who must pass
  // through the directories above the data directories.
  fs::permissions(root, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  int rc = 0;
  try {
    run(root, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_raft_host_cluster: %s\n", e.what());
    rc = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return rc;
}
