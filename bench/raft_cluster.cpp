// Three-node KvPut: three kyr-raft-node processes on loopback, closed-loop clients on
// the leader (1, 16, 64 of them), beside etcd 3.4 with three loopback members and
// keep-alive clients on its v3 HTTP/JSON gateway, in turns within one run. Both sides
// write each entry durably (fsync) before answering; both run without TLS.
//
//   bench_raft_cluster [SECONDS per measurement, default 5] [APPLY_BATCH, entries per
//                      state machine commit on our nodes; default: the node's own]
//   bench_raft_cluster --ours-only CLIENTS SECONDS
//                      only our cluster, one measurement: a steady load to profile
//
// Before measuring, each side takes KYR_BENCH_RAFT_WARM writes (default 100000) from 64
// clients: a node keeps the request ids of its last 100,000 entries and carries them in
// every snapshot, so a fresh cluster is measured before its steady state. 0 warms up for
// one second only.
//
// KYR_BENCH_RAFT_NODE names another kyr-raft-node binary (an earlier build), so two
// builds are measured with one bench binary in one session.
//
// Prints `ROW raft_cluster/kv_put/<clients>/<metric> ours=.. peer=.. ratio=.. target=..`.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/closed_loop.hpp"
#include "support/etcd_peer.hpp"
#include "support/free_port.hpp"
#include "support/raft_node_client.hpp"

extern const char* const kyr_bench_raft_node;

namespace {

namespace fs = std::filesystem;

using kyr::bench::ClientMaker;
using kyr::bench::closed_loop;
using kyr::bench::put_value;
using kyr::bench::warm_up;
using kyr::bench::warm_writes;

struct OurCluster {
  fs::path dir;
  std::vector<int> client_ports;
  std::vector<std::unique_ptr<kyr::bench::Process>> nodes;

  OurCluster(const fs::path& root, const std::string& apply_batch) : dir(root / "kyr") {
    const std::vector<std::string> names{"alpha", "beta", "gamma"};
    std::vector<int> raft_ports;
    for (std::size_t i = 0; i < names.size(); ++i) {
      raft_ports.push_back(kyr::bench::free_port());
      client_ports.push_back(kyr::bench::free_port());
    }
    const char* other = std::getenv("KYR_BENCH_RAFT_NODE");
    const std::string binary = other != nullptr && *other != '\0' ? other : kyr_bench_raft_node;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::vector<std::string> args{binary, "--id", names[i], "--listen",
                                    "127.0.0.1:" + std::to_string(raft_ports[i]), "--client",
                                    "127.0.0.1:" + std::to_string(client_ports[i]), "--data", (dir / names[i]).string(),
                                    "--plaintext", "1", "--election-ms", "1000", "--heartbeat-ms", "100"};
      if (!apply_batch.empty()) {
        args.push_back("--apply-batch");
        args.push_back(apply_batch);
      }
      for (std::size_t j = 0; j < names.size(); ++j) {
        if (j != i) {
          args.push_back("--peer");
          args.push_back(names[j] + "=127.0.0.1:" + std::to_string(raft_ports[j]));
        }
      }
      fs::create_directories(dir / names[i]);
      nodes.push_back(std::make_unique<kyr::bench::Process>(args, dir / (names[i] + ".log")));
    }
  }

  // The leader's client port, once one is elected.
  int leader_port() {
    for (int attempt = 0; attempt < 600; ++attempt) {
      for (const int port : client_ports) {
        kyr::test::raft_node::Client c({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        auto v = c.view();
        if (v && v->state == 3) return port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("no leader among the kyr-raft-nodes");
  }

  // Every node's view, in the order of `client_ports`; a node that did not answer is
  // left at its defaults.
  std::vector<kyr::test::raft_node::View> views() {
    std::vector<kyr::test::raft_node::View> out;
    for (const int port : client_ports) {
      kyr::test::raft_node::Client c({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
      out.push_back(c.view().value_or(kyr::test::raft_node::View{}));
    }
    return out;
  }
};

// Thread hand-offs per applied entry on the leader and on a follower between two looks,
// by kind (to the loop, the writer, the apply thread, the network, the proposer).
void handoffs_row(int clients, const std::vector<kyr::test::raft_node::View>& before,
                  const std::vector<kyr::test::raft_node::View>& after) {
  auto line = [](const kyr::test::raft_node::View& b, const kyr::test::raft_node::View& a) {
    const double entries = a.last_applied > b.last_applied ? static_cast<double>(a.last_applied - b.last_applied) : 0;
    std::string kinds;
    double total = 0;
    for (std::size_t k = 0; k < a.handoffs.size(); ++k) {
      const double per = entries > 0 ? static_cast<double>(a.handoffs[k] - b.handoffs[k]) / entries : 0;
      total += per;
      kinds += (k == 0 ? "" : "/") + std::to_string(per).substr(0, 4);
    }
    return std::pair{total, kinds};
  };
  int leader = -1;
  int follower = -1;
  for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
    if (after[i].state == 3) {
      leader = static_cast<int>(i);
    } else if (follower < 0) {
      follower = static_cast<int>(i);
    }
  }
  if (leader < 0 || follower < 0) return;
  const auto [l, lk] = line(before[static_cast<std::size_t>(leader)], after[static_cast<std::size_t>(leader)]);
  const auto [f, fk] = line(before[static_cast<std::size_t>(follower)], after[static_cast<std::size_t>(follower)]);
  std::printf("ROW raft_cluster/kv_put/%d/handoffs_per_entry leader=%.2f (%s) follower=%.2f (%s) "
              "kinds=loop/writer/apply/network/proposer\n",
              clients, l, lk.c_str(), f, fk.c_str());
  std::fflush(stdout);
}

void row(int clients, const char* metric, double ours, double peer, const char* target) {
  std::printf("ROW raft_cluster/kv_put/%d/%s ours=%.1f peer=%.1f ratio=%.3f target=%s\n", clients, metric, ours, peer,
              peer > 0 ? ours / peer : 0.0, target);
  std::fflush(stdout);
}

// Each client count on both sides in turn, after a warm-up of both.
void beside_etcd(const fs::path& root, double seconds, OurCluster& ours, const ClientMaker& our_client) {
  kyr::bench::EtcdCluster etcd(root);
  const auto etcd_at = etcd.leader();
  if (!etcd_at) throw std::runtime_error("no etcd leader");
  const int etcd_leader = etcd.client_ports()[*etcd_at];
  const auto etcd_client = kyr::bench::etcd_put_clients(etcd_leader);
  const auto warm = warm_writes();
  warm_up(64, warm, our_client);
  warm_up(64, warm, etcd_client);
  for (const int clients : {1, 16, 64}) {
    const auto before = ours.views();
    const auto o = closed_loop(clients, seconds, our_client);
    const auto after = ours.views();
    const auto e = closed_loop(clients, seconds, etcd_client);
    std::fprintf(stderr, "%d clients: ours %.0f/s p50 %.0f us p99 %.0f us (%llu failed); etcd %.0f/s p50 %.0f us p99 %.0f us (%llu failed)\n",
                 clients, o.ops_per_s, o.p50_us, o.p99_us, static_cast<unsigned long long>(o.failed), e.ops_per_s,
                 e.p50_us, e.p99_us, static_cast<unsigned long long>(e.failed));
    row(clients, "ops_per_s", o.ops_per_s, e.ops_per_s, ">=1");
    row(clients, "p50_us", o.p50_us, e.p50_us, "-");
    row(clients, "p99_us", o.p99_us, e.p99_us, "<=1");
    handoffs_row(clients, before, after);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool ours_only = argc > 1 && std::string(argv[1]) == "--ours-only";
  int only_clients = 0;
  double seconds = argc > 1 && !ours_only ? std::atof(argv[1]) : 5.0;
  if (ours_only) {
    char* end = nullptr;
    only_clients = argc == 4 ? static_cast<int>(std::strtol(argv[2], &end, 10)) : 0;
    seconds = argc == 4 ? std::atof(argv[3]) : 0;
    if (only_clients < 1 || only_clients > 1024 || end == nullptr || *end != '\0' || !(seconds > 0 && seconds < 3600)) {
      std::fprintf(stderr, "usage: bench_raft_cluster --ours-only CLIENTS(1-1024) SECONDS\n");
      return 2;
    }
  }
  const std::string apply_batch = !ours_only && argc > 2 ? argv[2] : "";
  const fs::path root = fs::temp_directory_path() / ("kyr-bench-raft-" + std::to_string(::getpid()));
  fs::create_directories(root);
  int rc = 0;
  try {
    OurCluster ours(root, apply_batch);
    const int our_leader = ours.leader_port();
    const boost::asio::ip::tcp::endpoint our_endpoint(boost::asio::ip::address_v4::loopback(),
                                                      static_cast<unsigned short>(our_leader));
    auto our_client = [&] {
      auto c = std::make_shared<kyr::test::raft_node::Client>(our_endpoint);
      return std::function<bool(std::uint64_t)>([c](std::uint64_t i) {
        const auto v = put_value(i);
        kyr::core::KyrCommand put{kyr::core::KyrCommand::KvPut{
            "bench", "k" + std::to_string(i % 1000), std::vector<std::uint8_t>(v.begin(), v.end()), 0}};
        return c->call(put).applied();
      });
    };
    if (ours_only) {
      warm_up(64, warm_writes(), our_client);
      const auto before = ours.views();
      const auto o = closed_loop(only_clients, seconds, our_client);
      handoffs_row(only_clients, before, ours.views());
      std::printf("%d clients: ours %.0f/s p50 %.0f us p99 %.0f us (%llu failed)\n", only_clients, o.ops_per_s, o.p50_us,
                  o.p99_us, static_cast<unsigned long long>(o.failed));
      rc = o.failed == 0 ? 0 : 1;
    } else {
      beside_etcd(root, seconds, ours, our_client);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_raft_cluster: %s\n", e.what());
    rc = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return rc;
}
