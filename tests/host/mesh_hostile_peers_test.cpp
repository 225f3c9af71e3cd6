// Hostile peers on the Raft channel of three kyr-host processes over mutual TLS, each
// through a proxy of its own: bodies whose pointers alias, a flood of partial snapshots
// from made-up nodes, higher-term votes from a certificate outside the configuration, and
// higher-term appends from a worker's certificate. Every node must stay within a bounded
// resident size, the leader must stay the leader, and every node must go on answering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "cli/mesh_certs.hpp"
#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "support/eventually.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"
#include "support/raft_frames.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::host::mesh_hostile_peers_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mesh = core::mesh;
using json = nlohmann::json;

// A field of /proc/<pid>/status in bytes (VmHWM, VmRSS).
std::uint64_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Starts a new peak: VmHWM falls back to the present resident size, so that what one
// attack leaves behind does not hide the next one's peak.
void reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A node of no cluster holding a certificate the CA signed: a client transport that sends
// raw Raft frames to one host through a proxy of its own.
class Intruder {
 public:
  Intruder(const fs::path& certs, const std::string& id, const std::string& target, test::TcpProxy& proxy)
      : id_(id), target_(target) {
    if (!fs::exists(certs / (id + ".crt"))) {
      EXPECT_TRUE(cli::write_node_certificate(certs, id, certs, 30));
    }
    const mesh::TlsMaterial material{read_all(certs / "ca.crt"), read_all(certs / (id + ".crt")),
                                     read_all(certs / (id + ".key"))};
    mesh::TransportConfig config;
    config.node_id = id;
    config.bind_addr = mesh::Endpoint(boost::asio::ip::address_v4::loopback(), 0);
    config.tls_client_config = mesh::tls_client_config(material).value();
    config.tls_server_config = mesh::tls_server_config(material).value();
    EXPECT_TRUE(runtime_.start().has_value());
    transport_ = mesh::CapnpTransport::create(std::move(config));
    EXPECT_TRUE(core::block_on(runtime_, transport_->start_transport()).has_value());
    (void)core::block_on(runtime_, transport_->connect_peer(target, proxy.endpoint()));
  }
  ~Intruder() { (void)core::block_on(runtime_, transport_->shutdown_transport()); }

  // Writes every body on one Raft connection at once and waits for their answers; true
  // when every one was answered (not when the host closed the connection).
  bool send(std::uint8_t kind, const std::vector<mesh::Bytes>& bodies) {
    auto connection = core::block_on(runtime_, transport_->get_raft_connection(target_));
    if (!connection) return false;
    std::vector<std::future<mesh::TransportResult<mesh::Bytes>>> replies;
    for (const auto& body : bodies) {
      replies.push_back(boost::asio::co_spawn(runtime_.executor(), transport_->request(*connection, kind, body, 20s),
                                              boost::asio::use_future));
    }
    bool all = true;
    for (auto& reply : replies) all = reply.get().has_value() && all;
    return all;
  }

 private:
  std::string id_;
  std::string target_;
  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  std::shared_ptr<mesh::CapnpTransport> transport_;
};

class MeshHostilePeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The operator `kyr cluster status` runs as; every host makes it its first Admin.
    mesh_ = std::make_unique<test::OperatorMesh>();
    mesh_->form();
    started_ = mesh_->cluster().start_all();
  }
  static void TearDownTestSuite() {
    links_.reset();
    mesh_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << "the cluster did not start"; }

  static json status_of(const std::string& id) { return mesh_->status_of(id); }
  static std::optional<std::string> leader_named_by(const std::string& id) {
    return test::leader_named_by(mesh_->cluster(), mesh_->home(), id);
  }
  static std::string agreed_leader() { return mesh_->agreed_leader(); }
  static test::TcpProxy& proxy_to(const std::string& from, const std::string& to) {
    if (!links_) links_ = std::make_unique<test::ProxyLinks>();
    const std::string key = from + "->" + to;
    if (!made_.contains(key)) {
      made_.insert(key);
      return links_->add_link(from, to, mesh_->cluster().listen_addr(to));
    }
    return links_->link(from, to);
  }

  static inline std::unique_ptr<test::OperatorMesh> mesh_;
  static inline std::unique_ptr<test::ProxyLinks> links_;
  static inline std::set<std::string> made_;
  static inline bool started_ = false;
};

// What one hostile peer does to the leader; `certs` holds the cluster's CA.
struct Attack {
  const char* name;
  std::function<void(const fs::path& certs, const std::string& leader)> run;
  // How far any node's peak resident size may grow: above what the connections themselves
  // cost, below what the attack's bodies decode to.
  std::uint64_t growth_bound_mib;
};

TEST_F(MeshHostilePeersTest, HostilePeersNeitherBloatNorDeposeTheCluster) {
  const auto certs = mesh_->cluster().dir() / "certs";
  // A member other than the leader: a peer that holds its key passes the membership check,
  // so only the readers stand between its bodies and the node's memory.
  const auto member_other_than = [](const std::string& leader) {
    for (const auto& id : mesh_->cluster().ids()) {
      if (id != leader) return id;
    }
    return std::string();
  };
  const std::vector<Attack> attacks = {
      {"aliasing append entries from a member's key",
       [&](const fs::path& c, const std::string& leader) {
         const auto as = member_other_than(leader);
         Intruder peer(c, as, leader, proxy_to(as + "-stolen", leader));
         // 112 KiB each on the wire, 64 MB each if every entry's blob were copied.
         const std::vector<mesh::Bytes> bodies(6, test::aliasing_append_entries(as, 1, 2000, 32000));
         for (int round = 0; round < 3; ++round) (void)peer.send(2, bodies);
       },
       64},
      {"aliasing snapshot chunks from a member's key",
       [&](const fs::path& c, const std::string& leader) {
         const auto as = member_other_than(leader);
         Intruder peer(c, as, leader, proxy_to(as + "-stolen", leader));
         // 150 KiB each on the wire, 48 MB each if every server's address were copied.
         const std::vector<mesh::Bytes> bodies(6, test::aliasing_snapshot_chunk(as, 6000, 8000));
         for (int round = 0; round < 3; ++round) (void)peer.send(4, bodies);
       },
       64},
      {"partial snapshots from made-up nodes that then go away",
       [&](const fs::path& c, const std::string& leader) {
         for (int i = 0; i < 12; ++i) {
           const auto id = "made-up-" + std::to_string(i);
           Intruder peer(c, id, leader, proxy_to(id, leader));
           (void)peer.send(4, {test::first_snapshot_chunk(id, 1, 12u << 20, 64u << 20)});
         }
       },
       200},
      {"higher-term votes from a certificate outside the configuration",
       [&](const fs::path& c, const std::string& leader) {
         Intruder peer(c, "intruder-1", leader, proxy_to("intruder-1", leader));
         for (int i = 0; i < 30; ++i) {
           (void)peer.send(3, {test::higher_term_vote("intruder-1", 1000 + i)});
           std::this_thread::sleep_for(50ms);
         }
       },
       200},
      {"higher-term appends from a worker's certificate",
       [&](const fs::path& c, const std::string& leader) {
         Intruder peer(c, "worker-1", leader, proxy_to("worker-1", leader));
         for (int i = 0; i < 30; ++i) {
           (void)peer.send(2, {test::higher_term_heartbeat("worker-1", 2000 + i)});
           std::this_thread::sleep_for(50ms);
         }
       },
       200},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    const auto leader = agreed_leader();
    ASSERT_FALSE(leader.empty()) << status_of(mesh_->cluster().ids().front()).dump() << mesh_->cluster().outputs();
    std::map<std::string, std::uint64_t> peak_before;
    for (const auto& id : mesh_->cluster().ids()) {
      const auto pid = mesh_->cluster().host(id).pid();
      reset_peak(pid);
      peak_before[id] = status_bytes(pid, "VmHWM");
    }

    // The leader is watched while the attack runs: a step-down shows even when the
    // same node wins the next election. A slow answer is not a step-down.
    std::atomic<bool> attacking{true};
    std::atomic<int> leaderless{0};
    std::thread watch([&] {
      while (attacking.load()) {
        if (const auto named = leader_named_by(leader); named && *named != leader) ++leaderless;
        std::this_thread::sleep_for(100ms);
      }
    });
    attack.run(certs, leader);
    attacking = false;
    watch.join();
    std::this_thread::sleep_for(5s);

    for (const auto& id : mesh_->cluster().ids()) {
      const auto pid = mesh_->cluster().host(id).pid();
      const auto peak = status_bytes(pid, "VmHWM");
      const auto now = status_bytes(pid, "VmRSS");
      std::cout << "[ hostile ] " << attack.name << ": " << id << " VmHWM " << (peak_before[id] >> 20) << " -> "
                << (peak >> 20) << " MiB, VmRSS " << (now >> 20) << " MiB 5 s later\n";
      // The peak just after a reset may read a little above the one read later.
      EXPECT_LT(peak > peak_before[id] ? peak - peak_before[id] : 0, attack.growth_bound_mib << 20) << id;
    }
    EXPECT_EQ(leaderless.load(), 0) << "the leader stepped down";
    EXPECT_EQ(agreed_leader(), leader);
    for (const auto& id : mesh_->cluster().ids()) {
      EXPECT_FALSE(status_of(id).value("nodeStatus", json::object()).empty()) << id << " does not answer";
    }
  }
}

}  // namespace
}  // namespace kyr::host::mesh_hostile_peers_test
