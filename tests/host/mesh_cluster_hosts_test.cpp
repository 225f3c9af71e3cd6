// Three kyr-host processes given each other as seeds form one cluster on loopback over
// mutual TLS (certificates as `kyr mesh` makes them), each link through a proxy: one
// leader, two followers, and the module the leader registers reaches every node's database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/mesh_certs.hpp"
#include "core/common/files.hpp"
#include "support/eventually.hpp"
#include "support/host_process.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::host::mesh_hosts_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
namespace fs = std::filesystem;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// module_id -> node_id of the registry table of one node's mesh database.
std::set<std::pair<std::string, std::string>> registry_rows(const fs::path& db) {
  std::set<std::pair<std::string, std::string>> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(handle);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT module_id, node_id FROM registry", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

TEST(MeshClusterHosts, ThreeHostsFormOneClusterAndShareTheRegistry) {
  auto dir = core::TempDir::create("kyr-3hosts-").value();
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const std::vector<std::string> ids = {"node-a", "node-b", "node-c"};
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<test::TcpProxy>> proxies;  // what the seeds name
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ports.push_back(free_port());
    proxies.push_back(std::make_unique<test::TcpProxy>(tcp::endpoint(boost::asio::ip::address_v4::loopback(), ports[i])));
  }
  const fs::path certs = dir.path() / "certs";
  ASSERT_TRUE(cli::write_mesh_ca(certs, 30));
  for (const auto& id : ids) ASSERT_TRUE(cli::write_node_certificate(certs, id, certs, 30));
  std::vector<std::unique_ptr<test::HostProcess>> hosts;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string seeds;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (j == i) continue;
      if (!seeds.empty()) seeds += ",";
      seeds += ids[j] + "@127.0.0.1:" + std::to_string(proxies[j]->endpoint().port());
    }
    const fs::path data = dir.path() / ids[i];
    fs::create_directory(data);
    hosts.push_back(std::make_unique<test::HostProcess>(
        dir.path(),
        std::vector<std::string>{"--node-id", ids[i], "--listen-addr", "127.0.0.1:" + std::to_string(ports[i]),
                                 "--data-dir", data.native(), "--seeds", seeds, "--enable-tls", "true",
                                 "--tls-ca-path", (certs / "ca.crt").native(), "--tls-cert-path",
                                 (certs / (ids[i] + ".crt")).native(), "--tls-key-path", (certs / (ids[i] + ".key")).native()},
        std::vector<std::string>{"KYR_MASTER_KEY=" + kKey, "KYR_ENABLE_RBAC=false", "NO_COLOR=1"}));
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    ASSERT_TRUE(hosts[i]->wait_for_output("Runtime initialized and ready", 120s)) << ids[i] << "\n"
                                                                                 << hosts[i]->out() << hosts[i]->err();
  }
  std::size_t leaders = 0, followers = 0;
  for (const auto& host : hosts) {
    const auto out = host->out();
    if (out.find("Bootstrap node elected as leader") != std::string::npos) ++leaders;
    if (out.find("Cluster membership established, node joined as follower") != std::string::npos) ++followers;
    EXPECT_NE(out.find("Failover coordinator started"), std::string::npos);
    EXPECT_EQ(out.find("PlaintextPeerConnection"), std::string::npos) << "peers must talk TLS";
  }
  EXPECT_EQ(leaders, 1u);
  EXPECT_EQ(followers, 2u);
  // The lowest id bootstraps and registers the system module.
  EXPECT_NE(hosts[0]->out().find("Registered sys module"), std::string::npos) << hosts[0]->out();

  // Replication reaches the followers' databases (read while they run, WAL allows it)
  // and stays there after an orderly stop.
  const std::set<std::pair<std::string, std::string>> want{{"sys@v0.1.0+local/builtin", "node-a"}};
  auto db_of = [&](const std::string& id) { return dir.path() / id / "node-0" / ("mesh_" + id + ".db"); };
  for (const auto& id : ids) {
    EXPECT_TRUE(test::eventually([&] { return registry_rows(db_of(id)) == want; }, 30s)) << id;
  }
  for (auto& host : hosts) ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i]->wait_exit(), 0) << ids[i] << "\n" << hosts[i]->out() << hosts[i]->err();
  }
  for (const auto& id : ids) EXPECT_EQ(registry_rows(db_of(id)), want) << id;
}

}  // namespace
}  // namespace kyr::host::mesh_hosts_test
