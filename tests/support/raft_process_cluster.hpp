#pragma once
// Raft nodes as real processes (kyr-raft-node) on loopback, a TcpProxy on every link
// from one node to another, certificates from a test CA. A test kills (-9), stops and
// resumes, cuts and heals, and restarts a node on its own directory.
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.hpp"
#include "support/raft_node_client.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_ca.hpp"

namespace kyr::test {

inline std::string kyr_raft_node_binary() { return std::string(KYR_BINARY_DIR) + "/tests/tools/kyr-raft-node"; }

class RaftProcessCluster {
 public:
  using tcp = boost::asio::ip::tcp;

  struct Options {
    std::vector<std::string> names{"alpha", "beta", "gamma"};
    unsigned election_ms = 300;
    unsigned heartbeat_ms = 50;
    unsigned snapshot_threshold = 1000;
    unsigned snapshot_trailing = 1000;
  };

  struct Member {
    std::string name;
    std::filesystem::path dir;
    tcp::endpoint listen;
    tcp::endpoint client;
    std::unique_ptr<HostProcess> process;
    bool paused = false;
  };

  RaftProcessCluster(std::filesystem::path root, Options options) : root_(std::move(root)), options_(std::move(options)) {
    for (const auto& name : options_.names) {
      auto& m = members_[name];
      m.name = name;
      m.dir = root_ / name;
      std::filesystem::create_directories(m.dir / "tls");
      m.listen = free_loopback_endpoint();
      m.client = free_loopback_endpoint();
      const auto material = ca_.node(name);
      write(m.dir / "tls" / "ca.pem", material.ca_cert_pem);
      write(m.dir / "tls" / "node.pem", material.cert_pem);
      write(m.dir / "tls" / "node.key", material.key_pem);
    }
    for (const auto& from : options_.names) {
      for (const auto& to : options_.names) {
        if (from != to) proxies_.add_link(from, to, members_[to].listen);
      }
    }
  }
  ~RaftProcessCluster() {
    for (auto& [name, m] : members_) {
      if (m.paused && m.process) ::kill(m.process->pid(), SIGCONT);
      m.process.reset();  // SIGKILL; the process searches its log for a sanitizer's report
    }
  }
  RaftProcessCluster(const RaftProcessCluster&) = delete;
  RaftProcessCluster& operator=(const RaftProcessCluster&) = delete;

  [[nodiscard]] const std::vector<std::string>& names() const { return options_.names; }
  [[nodiscard]] const Options& options() const { return options_; }
  Member& member(const std::string& name) { return members_.at(name); }
  [[nodiscard]] std::filesystem::path db(const std::string& name) const { return root_ / name / "node.db"; }
  [[nodiscard]] bool running(const std::string& name) const { return members_.at(name).process != nullptr; }

  // Starts the node on its directory; true once it serves its client port.
  bool start(const std::string& name) {
    auto& m = members_.at(name);
    if (launch(m)) return true;
    // A port was free when picked, but another test may have bound it before the node
    // did: once more on another. The peers reach the node through its proxies, which
    // are pointed at the new listener.
    m.process->wait_exit(std::chrono::seconds(10));
    const std::string err = m.process->err();
    if (err.find("client port: Address already in use") != std::string::npos) {
      m.client = free_loopback_endpoint();
    } else if (err.find("Bind failed: Address already in use") != std::string::npos) {
      m.listen = free_loopback_endpoint();
      proxies_.move_upstream(name, m.listen);
    } else {
      return false;
    }
    last_stderr_[name] += err;
    return launch(m);
  }
  bool launch(Member& m) {
    const std::string& name = m.name;
    std::vector<std::string> args{"--id", name, "--listen", text(m.listen), "--client", text(m.client), "--data",
                                  m.dir.string(), "--tls", (m.dir / "tls").string(), "--election-ms",
                                  std::to_string(options_.election_ms), "--heartbeat-ms",
                                  std::to_string(options_.heartbeat_ms), "--snapshot-threshold",
                                  std::to_string(options_.snapshot_threshold), "--snapshot-trailing",
                                  std::to_string(options_.snapshot_trailing)};
    for (const auto& peer : options_.names) {
      if (peer != name) {
        args.push_back("--peer");
        args.push_back(peer + "=" + text(proxies_.link(name, peer).endpoint()));
      }
    }
    m.process = std::make_unique<HostProcess>(m.dir, std::move(args), std::vector<std::string>{},
                                              std::vector<int>{}, kyr_raft_node_binary());
    m.paused = false;
    return m.process->wait_for_output("ready " + name);
  }
  bool start_all() {
    bool ok = true;
    for (const auto& n : options_.names) ok = start(n) && ok;
    return ok;
  }

  void kill9(const std::string& name) {
    auto& m = members_.at(name);
    if (!m.process) return;
    ::kill(m.process->pid(), SIGKILL);
    if (m.paused) ::kill(m.process->pid(), SIGCONT);
    m.process->wait_exit(std::chrono::seconds(30));
    last_stderr_[name] += m.process->err();
    m.process.reset();
    m.paused = false;
  }
  bool restart(const std::string& name) {
    kill9(name);
    return start(name);
  }
  // SIGTERM: the node closes its engine and exits 0.
  int stop(const std::string& name) {
    auto& m = members_.at(name);
    if (!m.process) return 0;
    if (m.paused) ::kill(m.process->pid(), SIGCONT);
    ::kill(m.process->pid(), SIGTERM);
    const int rc = m.process->wait_exit(std::chrono::seconds(60));
    last_stderr_[name] += m.process->err();
    m.process.reset();
    return rc;
  }
  void pause(const std::string& name) {
    auto& m = members_.at(name);
    ::kill(m.process->pid(), SIGSTOP);
    m.paused = true;
  }
  void resume(const std::string& name) {
    auto& m = members_.at(name);
    ::kill(m.process->pid(), SIGCONT);
    m.paused = false;
  }

  // Holds back every byte to and from `name` (both directions of each of its links).
  void isolate(const std::string& name, bool on) { proxies_.isolate(name, on); }
  void cut_link(const std::string& a, const std::string& b, bool on) { proxies_.cut_link(a, b, on); }
  void heal_all() { proxies_.heal_all(); }
  // The proxy on the link from `from` to `to`, for delays and cuts.
  TcpProxy& link(const std::string& from, const std::string& to) { return proxies_.link(from, to); }

  raft_node::Client client(const std::string& name) { return raft_node::Client(members_.at(name).client); }

  // The node's view; none when it is down, stopped or did not answer.
  std::optional<raft_node::View> view(const std::string& name) {
    auto& m = members_.at(name);
    if (!m.process || m.paused) return std::nullopt;
    return client(name).view();
  }

  // The node that calls itself leader with the highest term among `among` (all when
  // empty), waiting up to `limit`.
  std::optional<std::string> leader(const std::set<std::string>& among = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::optional<std::string> best;
      std::uint64_t best_term = 0;
      for (const auto& n : options_.names) {
        if (!among.empty() && !among.contains(n)) continue;
        auto v = view(n);
        if (v && v->state == 3 /* RAFT_LEADER */ && v->term >= best_term) {
          best = n;
          best_term = v->term;
        }
      }
      if (best) return best;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Waits until every running node has applied at least what `name` has; false after `limit`.
  bool converged(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::set<std::uint64_t> applied;
      bool all = true;
      for (const auto& n : options_.names) {
        auto v = view(n);
        if (!v) {
          all = false;
          break;
        }
        applied.insert(v->last_applied);
        if (v->commit_index != v->last_applied) all = false;
      }
      if (all && applied.size() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Each node's view (or that it gives none) and the end of its log: what a failed
  // convergence shows.
  std::string describe_views(std::size_t log_tail = 2000) {
    std::string out;
    for (const auto& n : options_.names) {
      auto v = view(n);
      out += n + ": ";
      if (v) {
        out += "state " + std::to_string(v->state) + " term " + std::to_string(v->term) + " applied " +
               std::to_string(v->last_applied) + " committed " + std::to_string(v->commit_index) + " leader '" +
               v->leader + "'";
      } else {
        out += running(n) ? "no view" : "not running";
      }
      const auto log = log_of(n);
      out += "\n--- end of its log ---\n" + log.substr(log.size() > log_tail ? log.size() - log_tail : 0) + "\n";
    }
    return out;
  }

  // Standard error of the node, over all its runs so far.
  std::string log_of(const std::string& name) {
    auto& m = members_.at(name);
    return last_stderr_[name] + (m.process ? m.process->err() : std::string());
  }

 private:
  static std::string text(const tcp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }
  static void write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  std::filesystem::path root_;
  Options options_;
  TestCa ca_;
  std::map<std::string, Member> members_;
  ProxyLinks proxies_;
  std::map<std::string, std::string> last_stderr_;
};

}  // namespace kyr::test
