#pragma once
// Three (or more) kyr-host processes forming one mesh on loopback over mutual TLS, with
// certificates from a test CA (as `kyr mesh` makes them), and a TcpProxy on every link
// from one node to another, so a test can delay, partition or cut any link, isolate a
// node, or kill one.
//
// Each node's seeds name the proxies of its own links. Addresses a node learns later
// from the cluster (peer updates, membership) are the peers' real listeners and bypass
// the proxies: a test that cuts links after such an update should stop or kill a node
// instead of relying on the cut alone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mesh_certs.hpp"
#include "core/common/files.hpp"
#include "core/sqlite/sqlite.hpp"
#include "support/host_process.hpp"
#include "support/machine_slot.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::test {

struct MeshHostClusterOptions {
  std::vector<std::string> ids = {"node-a", "node-b", "node-c"};
  // Extra arguments and environment for every host; the environment's entries win over
  // the fixture's own (RBAC off).
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::chrono::seconds ready_limit{120};
  // Ids of hosts that join an already formed cluster: `start_all` leaves them out, and the
  // others do not name them as seeds (a late host names every other).
  std::vector<std::string> late;
  // A host reads its environment settings (KYR_REQUIRE_SIGNATURES and the like) only when
  // KYR_NODE_ID and KYR_LISTEN_ADDR are set too; this sets both to the host's own.
  bool environment_settings = false;
  // Run on a host's data directory before each start of it (a restart from empty
  // directories included): for files a test puts there, a modules.toml and its modules say.
  std::function<void(const std::string& id, const std::filesystem::path& data_dir)> prepare;
};

class MeshHostCluster {
 public:
  using Options = MeshHostClusterOptions;

  static constexpr const char* kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  explicit MeshHostCluster(Options options = Options{}) : options_(std::move(options)) {
    slot_.emplace("kyr-host-cluster");
    dir_.emplace(core::TempDir::create("kyr-mesh-hosts-").value());
    // The hosts check their data directories' modes; the parent must be reachable.
    std::filesystem::permissions(dir_->path(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    for (const auto& id : options_.ids) listen_[id] = free_loopback_endpoint();
    for (const auto& from : options_.ids) {
      for (const auto& to : options_.ids) {
        if (from != to) links_.add_link(from, to, listen_.at(to));
      }
    }
    certs_ = dir_->path() / "certs";
    EXPECT_TRUE(cli::write_mesh_ca(certs_, 30));
    for (const auto& id : options_.ids) EXPECT_TRUE(cli::write_node_certificate(certs_, id, certs_, 30));
  }

  MeshHostCluster(const MeshHostCluster&) = delete;
  MeshHostCluster& operator=(const MeshHostCluster&) = delete;

  // Starts every host but the late ones, then waits until each says it is ready. False
  // (with the host's output as a test failure) when one does not.
  bool start_all() {
    for (int attempt = 0;; ++attempt) {
      for (const auto& id : first_ids()) start(id);
      std::map<std::string, std::string> failed;  // id: what it said
      for (const auto& id : first_ids()) {
        if (auto said = await_ready(id)) failed[id] = std::move(*said);
      }
      if (failed.empty()) return true;
      // A port free when picked may have been bound by another test before its host bound
      // it. The others may have given up forming the cluster meanwhile: all start again,
      // from empty directories, the hosts that lost their port on new ones.
      const bool port_taken =
          std::any_of(failed.begin(), failed.end(), [](const auto& f) { return lost_port(f.second); });
      if (attempt < 2 && port_taken) {
        // Signalled only while not reaped, so never a process that took an ended host's id.
        for (const auto& id : first_ids()) (void)host(id).wait_exit(std::chrono::seconds(10), SIGKILL);
        for (const auto& [id, said] : failed) {
          if (lost_port(said)) move_listener(id);
        }
        for (const auto& id : first_ids()) std::filesystem::remove_all(data_dir(id));
        continue;
      }
      for (const auto& [id, said] : failed) ADD_FAILURE() << id << " did not start\n" << said;
      return false;
    }
  }

  // Starts (or restarts, on the same data) one host.
  void start(const std::string& id) {
    const auto data = data_dir(id);
    std::filesystem::create_directories(data);
    if (options_.prepare) options_.prepare(id, data);
    std::vector<std::string> args = {"--node-id", id, "--listen-addr", text_of(listen_.at(id)), "--data-dir",
                                     data.native(), "--seeds", seeds_of(id), "--enable-tls", "true",
                                     "--tls-ca-path", (certs_ / "ca.crt").native(), "--tls-cert-path",
                                     (certs_ / (id + ".crt")).native(), "--tls-key-path", (certs_ / (id + ".key")).native()};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    // The test's own settings first: the first of two equal names is the one a host reads.
    std::vector<std::string> env = options_.env;
    if (options_.environment_settings) {
      env.push_back("KYR_NODE_ID=" + id);
      env.push_back("KYR_LISTEN_ADDR=" + text_of(listen_.at(id)));
    }
    for (const char* fixed : {"KYR_ENABLE_RBAC=false", "NO_COLOR=1"}) env.emplace_back(fixed);
    env.push_back(std::string("KYR_MASTER_KEY=") + kMasterKey);
    hosts_[id] = std::make_unique<HostProcess>(dir_->path(), std::move(args), std::move(env));
  }

  // Waits until a host started alone (or restarted) is ready; one whose port another test
  // took meanwhile starts once more on another, its data kept.
  bool wait_ready(const std::string& id) {
    for (int attempt = 0;; ++attempt) {
      auto said = await_ready(id);
      if (!said) return true;
      if (attempt < 2 && lost_port(*said)) {
        move_listener(id);
        start(id);
        continue;
      }
      ADD_FAILURE() << id << " did not start\n" << *said;
      return false;
    }
  }

  // An orderly stop; the exit status.
  int stop(const std::string& id) {
    auto& h = host(id);
    ::kill(h.pid(), SIGTERM);
    return h.wait_exit();
  }
  // A crash: no goodbye to the peers, connections reset by the kernel.
  void kill9(const std::string& id) {
    auto& h = host(id);
    ::kill(h.pid(), SIGKILL);
    (void)h.wait_exit();
  }
  // A hung process: its sockets stay open and silent.
  void pause(const std::string& id) { ::kill(host(id).pid(), SIGSTOP); }
  void resume(const std::string& id) { ::kill(host(id).pid(), SIGCONT); }

  // Link faults. `isolate` holds back every byte of the node's links; `partition` holds
  // back every link between the two groups; `cut` closes the link's open connections.
  void isolate(const std::string& id, bool on) { links_.isolate(id, on); }
  void partition(const std::vector<std::string>& side_a, const std::vector<std::string>& side_b, bool on) {
    for (const auto& a : side_a) {
      for (const auto& b : side_b) links_.cut_link(a, b, on);
    }
  }
  void cut(const std::string& from, const std::string& to) { links_.link(from, to).cut_now(); }
  void delay(const std::string& from, const std::string& to, std::chrono::milliseconds by) {
    for (auto d : {TcpProxy::Direction::ToServer, TcpProxy::Direction::ToClient}) links_.link(from, to).set_delay(d, by);
  }
  void delay_all(std::chrono::milliseconds by) {
    for (const auto& from : options_.ids) {
      for (const auto& to : options_.ids) {
        if (from != to) delay(from, to, by);
      }
    }
  }
  void heal_all() { links_.heal_all(); }
  TcpProxy& link(const std::string& from, const std::string& to) { return links_.link(from, to); }

  HostProcess& host(const std::string& id) { return *hosts_.at(id); }
  [[nodiscard]] const std::vector<std::string>& ids() const { return options_.ids; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_->path(); }
  [[nodiscard]] std::filesystem::path data_dir(const std::string& id) const { return dir_->path() / id; }
  [[nodiscard]] std::filesystem::path mesh_db(const std::string& id) const {
    return data_dir(id) / "node-0" / ("mesh_" + id + ".db");
  }
  [[nodiscard]] boost::asio::ip::tcp::endpoint listen_addr(const std::string& id) const { return listen_.at(id); }

  // Every host's output so far, each under its id: for failure messages.
  [[nodiscard]] std::string outputs() {
    std::string out;
    for (const auto& id : options_.ids) {
      if (hosts_.contains(id)) out += "\n===== " + id + "\n" + host(id).out();
    }
    return out;
  }

  // The rows `sql` reads from a node's mesh database (read while the host runs: WAL
  // allows it), each row's columns as text joined by "|". A failure to read is a test
  // failure and no rows.
  [[nodiscard]] std::vector<std::string> mesh_rows(const std::string& id, std::string_view sql) const {
    std::string error;
    auto rows = try_mesh_rows(id, sql, &error);
    if (!rows) {
      ADD_FAILURE() << id << ": " << error;
      return {};
    }
    return std::move(*rows);
  }

  // The same, or nothing (and why, in `error`) while the database cannot be read: a host
  // killed or starting again.
  [[nodiscard]] std::optional<std::vector<std::string>> try_mesh_rows(const std::string& id, std::string_view sql,
                                                                      std::string* error = nullptr) const {
    const auto failed = [&](const auto& e) {
      if (error != nullptr) *error = e.debug_string();
      return std::nullopt;
    };
    auto db = core::sqlite::Database::open(mesh_db(id), {.create = false, .read_only = true, .wal = false});
    if (!db) return failed(db.error());
    auto stmt = db->prepare(sql);
    if (!stmt) return failed(stmt.error());
    std::vector<std::string> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return failed(more.error());
      if (!*more) return rows;
      std::string row;
      for (int c = 0; c < stmt->column_count(); ++c) {
        if (c > 0) row += '|';
        row += stmt->column_text(c);
      }
      rows.push_back(std::move(row));
    }
  }

 private:
  static std::string text_of(const boost::asio::ip::tcp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
  }
  // Nothing once the host is ready; else, after it ended, all it wrote.
  std::optional<std::string> await_ready(const std::string& id) {
    auto& h = host(id);
    if (h.wait_for_output("Runtime initialized and ready", options_.ready_limit)) return std::nullopt;
    (void)h.wait_exit(std::chrono::seconds(10));
    return h.out() + h.err();
  }
  static bool lost_port(const std::string& said) {
    return said.find("Bind failed: Address already in use") != std::string::npos;
  }
  // A new port for the host; its peers' proxies dial it there.
  void move_listener(const std::string& id) {
    listen_[id] = free_loopback_endpoint();
    links_.move_upstream(id, listen_.at(id));
  }

  [[nodiscard]] bool is_late(const std::string& id) const {
    return std::find(options_.late.begin(), options_.late.end(), id) != options_.late.end();
  }
  [[nodiscard]] std::vector<std::string> first_ids() const {
    std::vector<std::string> ids;
    for (const auto& id : options_.ids) {
      if (!is_late(id)) ids.push_back(id);
    }
    return ids;
  }

  std::string seeds_of(const std::string& id) {
    std::string seeds;
    for (const auto& peer : options_.ids) {
      if (peer == id || (is_late(peer) && !is_late(id))) continue;
      if (!seeds.empty()) seeds += ",";
      seeds += peer + "@" + text_of(links_.link(id, peer).endpoint());
    }
    return seeds;
  }

  // Declared first, so held until every process and proxy of the cluster is gone.
  std::optional<MachineSlot> slot_;
  Options options_;
  std::optional<core::TempDir> dir_;
  std::filesystem::path certs_;
  std::map<std::string, boost::asio::ip::tcp::endpoint> listen_;
  ProxyLinks links_;
  // Declared last: the hosts go before the proxies and the directory.
  std::map<std::string, std::unique_ptr<HostProcess>> hosts_;
};

}  // namespace kyr::test
