#pragma once
// kyr-host processes node-a.. forming one mesh on loopback, plaintext or over mutual TLS
// (certificates as `kyr mesh` makes them), RBAC off; an admin session with one of them;
// and what the cluster benchmarks read from the hosts' logs.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/admin_connection.hpp"
#include "cli/admin_handshake.hpp"
#include "cli/mesh_certs.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "etcd_peer.hpp"
#include "free_port.hpp"

// Written by the build.
extern const char* const kyr_bench_host_binary;

namespace kyr::bench {

// The host's line once it serves its admin socket and the mesh.
inline constexpr std::string_view kHostReadyLine = "Runtime initialized and ready";

inline std::string host_node_id(std::size_t i) { return std::string("node-") + static_cast<char>('a' + i); }

// A CA and certificates for node-a.. (`nodes` of them) in `dir`.
inline void write_host_certs(const std::filesystem::path& dir, std::size_t nodes) {
  if (!cli::write_mesh_ca(dir, 30)) throw std::runtime_error("cannot write the mesh CA");
  for (std::size_t i = 0; i < nodes; ++i) {
    if (!cli::write_node_certificate(dir, host_node_id(i), dir, 30)) {
      throw std::runtime_error("cannot write a node certificate");
    }
  }
}

// Wall-clock time as the hosts' log lines begin with it (UTC, microseconds): texts of
// equal length that compare as the times do.
inline std::string log_time_at(std::chrono::system_clock::time_point now) {
  const auto t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, us);
}
inline constexpr std::size_t kLogTimeLength = 27;

// The lines of a log file holding `text`; a missing file has none.
inline std::vector<std::string> log_lines_with(const std::filesystem::path& log, std::string_view text) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// One admin session with a host, opened on first use and again after any failure.
class AdminSession {
 public:
  AdminSession(std::filesystem::path socket, const core::security::Ed25519SigningKey& key,
               std::chrono::milliseconds timeout = std::chrono::seconds(3))
      : socket_(std::move(socket)), key_(key), timeout_(timeout) {}

  // The host's reply; nothing when it could not be reached or did not answer in time.
  std::optional<nlohmann::json> request(const nlohmann::json& request) {
    if (!connection_) {
      auto c = cli::AdminConnection::connect(socket_, std::chrono::seconds(1));
      if (!c) return std::nullopt;
      c->set_timeout(timeout_);
      auto hs = cli::perform_handshake(*c, key_);
      if (!hs || !hs->success) return std::nullopt;
      connection_.emplace(std::move(*c));
    }
    auto reply = connection_->request(request);
    if (!reply) {
      connection_.reset();
      return std::nullopt;
    }
    return std::move(*reply);
  }

 private:
  std::filesystem::path socket_;
  const core::security::Ed25519SigningKey& key_;
  std::chrono::milliseconds timeout_;
  std::optional<cli::AdminConnection> connection_;
};

// `n` kyr-host processes node-a.. on loopback, each naming all others as seeds, spawned
// on construction with fresh data directories under `dir`. With `certs` (a directory
// write_host_certs filled) they talk mutual TLS. `env` goes ahead of the hosts' own.
class HostCluster {
 public:
  HostCluster(const std::filesystem::path& dir, std::size_t n, const std::optional<std::filesystem::path>& certs,
              std::vector<std::string> env = {})
      : dir_(dir), certs_(certs), env_(std::move(env)) {
    for (std::size_t i = 0; i < n; ++i) {
      ids_.push_back(host_node_id(i));
      ports_.push_back(free_port());
    }
    hosts_.resize(n);
    starts_.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) start(i);
  }
  ~HostCluster() {
    // Their directories are thrown away: no orderly stop needed.
    for (auto& h : hosts_) {
      if (h) h->stop(SIGKILL);
    }
  }
  HostCluster(const HostCluster&) = delete;
  HostCluster& operator=(const HostCluster&) = delete;

  // Starts host i (again, after a stop) on its data directory and port, writing a log of
  // its own for this run.
  void start(std::size_t i) {
    if (hosts_.at(i) && !hosts_[i]->ended()) throw std::logic_error("host started twice");
    std::string seeds;
    for (std::size_t j = 0; j < ids_.size(); ++j) {
      if (j == i) continue;
      seeds += (seeds.empty() ? "" : ",") + ids_[j] + "@127.0.0.1:" + std::to_string(ports_[j]);
    }
    const auto data = data_dir(i);
    std::filesystem::create_directories(data);
    const auto listen = "127.0.0.1:" + std::to_string(ports_[i]);
    std::vector<std::string> args{kyr_bench_host_binary, "--node-id", ids_[i], "--listen-addr", listen,
                                  "--data-dir", data.native(), "--seeds", seeds};
    if (certs_) {
      args.insert(args.end(), {"--enable-tls", "true", "--tls-ca-path", (*certs_ / "ca.crt").native(),
                               "--tls-cert-path", (*certs_ / (ids_[i] + ".crt")).native(), "--tls-key-path",
                               (*certs_ / (ids_[i] + ".key")).native()});
    } else {
      args.insert(args.end(), {"--enable-tls", "false"});
    }
    std::vector<std::string> env = env_;
    // The host reads environment settings (KYR_ENABLE_RBAC and others) only beside its own
    // KYR_NODE_ID and KYR_LISTEN_ADDR.
    for (auto e : {std::string("KYR_MASTER_KEY=") + kMasterKey, std::string("KYR_ENABLE_RBAC=false"),
                   "KYR_NODE_ID=" + ids_[i], "KYR_LISTEN_ADDR=" + listen, std::string("NO_COLOR=1"),
                   "HOME=" + dir_.native()}) {
      env.push_back(std::move(e));
    }
    ++starts_[i];
    hosts_[i].reset();
    hosts_[i] = std::make_unique<Process>(args, log(i), std::move(env), dir_);
  }

  // A crash: no goodbye to the peers, connections reset by the kernel.
  void kill9(std::size_t i) { hosts_.at(i)->stop(SIGKILL); }

  // The ready line of host i's current run, once it printed one; nothing when the host
  // ended first or `limit` passed.
  std::optional<std::string> wait_ready(std::size_t i, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up && !hosts_.at(i)->ended()) {
      if (auto lines = log_lines_with(log(i), kHostReadyLine); !lines.empty()) return lines.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  [[nodiscard]] std::size_t size() const { return ids_.size(); }
  [[nodiscard]] std::filesystem::path data_dir(std::size_t i) const { return dir_ / ids_.at(i); }
  [[nodiscard]] std::filesystem::path socket(std::size_t i) const { return data_dir(i) / "kyr.sock"; }
  // The standard output of host i's current run (node-b.log, then node-b.2.log, ...).
  [[nodiscard]] std::filesystem::path log(std::size_t i) const {
    const auto run = starts_.at(i);
    return dir_ / (run <= 1 ? ids_[i] + ".log" : fmt::format("{}.{}.log", ids_[i], run));
  }
  [[nodiscard]] const std::string& id(std::size_t i) const { return ids_.at(i); }
  Process& host(std::size_t i) { return *hosts_.at(i); }

 private:
  static constexpr const char* kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  std::filesystem::path dir_;
  std::optional<std::filesystem::path> certs_;
  std::vector<std::string> env_;
  std::vector<std::string> ids_;
  std::vector<int> ports_;
  std::vector<int> starts_;
  std::vector<std::unique_ptr<Process>> hosts_;
};

}  // namespace kyr::bench
