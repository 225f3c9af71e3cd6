// Failover as an operator sees it, on three kyr-host processes on loopback over mutual
// TLS (certificates as `kyr mesh` makes them), default timings, RBAC off:
//   kill_to_answer  the WebAssembly echo example, registered through the leader's admin
//                   socket (registerModule), answers; the node it is placed on (the "node"
//                   of its listModules entry) is SIGKILLed: from the kill to the first echo
//                   answered through a surviving host's admin socket (sendMessage to
//                   "echo.wasm" on one session per survivor, again 20 ms after each
//                   failed answer). A fresh cluster each round; the median.
//   false_failures  a node that does not lead is SIGKILLed and started again on its data
//                   directory at a random point 0-5 s after the kill (the transport
//                   breaker's window), again and again; after each restart its ready line
//                   and 10 s more. Counted: the leader's lines "detected as FAILED" for the
//                   node logged after the node's ready line.
//
//   taskset -c 4-7 bench_mesh_failover [--rounds N] [--restarts N] [--keep DIR]
//
// --rounds N: kill_to_answer rounds (5); --restarts N: false_failures restarts (20);
// --keep DIR keeps the logs and data directories under DIR.
// Prints each round's figure on a line of its own, then
// `ROW mesh_failover/kill_to_answer ours_ms=.. target=2000` and
// `ROW mesh_failover/false_failures ours=.. target=0`. A figure that cannot be had is
// printed as the reason instead of its row.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/security/crypto_ed25519.hpp"
#include "support/first_success.hpp"
#include "support/host_cluster.hpp"
#include "support/rounds.hpp"

extern const char* const kyr_bench_echo_wasm_bundle;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using kyr::bench::AdminSession;
using kyr::bench::Clock;
using kyr::bench::HostCluster;
using Key = kyr::core::security::Ed25519SigningKey;

constexpr const char* kModule = "echo-wasm";
constexpr const char* kService = "echo.wasm";
constexpr auto kRetryEvery = 20ms;
// The echo's declared service time limit; sendMessage waits that long for an answer.
constexpr int kEchoTimeoutMs = 1000;
constexpr auto kAnswerLimit = 60s;
constexpr auto kBreakerWindow = 5000ms;
constexpr auto kAfterReady = 10s;

// Why a figure (or one round of it) could not be had.
struct NoFigure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::size_t index_of(const HostCluster& cluster, const std::string& id) {
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    if (cluster.id(i) == id) return i;
  }
  throw NoFigure(fmt::format("no node {} in the cluster", id));
}

void wait_all_ready(HostCluster& cluster) {
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    if (!cluster.wait_ready(i)) {
      throw NoFigure(fmt::format("{} did not get ready (see {})", cluster.id(i), cluster.log(i).native()));
    }
  }
}

// The node whose nodeStatus says it leads.
std::size_t find_leader(const HostCluster& cluster, const Key& key) {
  const auto give_up = Clock::now() + 60s;
  while (Clock::now() < give_up) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
      AdminSession session(cluster.socket(i), key);
      if (auto reply = session.request(Json{{"method", "nodeStatus"}}); reply && reply->value("role", "") == "Leader") {
        return i;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  throw NoFigure("no node says it leads");
}

AdminSession echo_session(const fs::path& socket, const Key& key) {
  return AdminSession(socket, key, std::chrono::milliseconds(kEchoTimeoutMs + 2000));
}

// One echo through a host's admin session: true when it came back as sent.
bool echo_once(AdminSession& session, const std::string& text) {
  const auto reply = session.request(Json{{"method", "sendMessage"},
                                          {"service", kService},
                                          {"payload", {{"text", text}}},
                                          {"timeout", kEchoTimeoutMs}});
  if (!reply || !reply->value("success", false)) return false;
  const auto data = reply->find("data");
  return data != reply->end() && data->is_object() && data->value("text", "") == text;
}

// The first survivor through which an echo comes back, each tried again 20 ms after
// each failed answer. One session per survivor: the host admits only a few new admin
// connections a second, and a client that opened one per attempt would be refused.
std::optional<kyr::bench::FirstSuccess> first_echo(const HostCluster& cluster, const Key& key,
                                                   std::optional<std::size_t> skip, const std::string& text) {
  return kyr::bench::first_success(
      cluster.size(),
      [&](std::size_t i) {
        auto session = std::make_shared<AdminSession>(echo_session(cluster.socket(i), key));
        return kyr::bench::Attempt([session, text] { return echo_once(*session, text); });
      },
      skip, kyr::bench::RetryPace{.pause = kRetryEvery, .give_up = kAnswerLimit});
}

// The node the registry places the module on, once listModules names one.
std::string placement_of(const HostCluster& cluster, std::size_t via, const Key& key) {
  AdminSession session(cluster.socket(via), key);
  const auto give_up = Clock::now() + 60s;
  while (Clock::now() < give_up) {
    if (auto reply = session.request(Json{{"method", "listModules"}})) {
      for (const auto& m : reply->value("modules", Json::array())) {
        if (!m.is_object() || m.value("name", "") != kModule) continue;
        const auto node = m.find("node");
        if (node != m.end() && node->is_string() && !node->get<std::string>().empty()) {
          const auto nodes = node->get<std::string>();
          if (nodes.find(',') != std::string::npos) {
            std::fprintf(stderr, "  %s is placed on several nodes (%s): the first is killed\n", kModule, nodes.c_str());
          }
          return nodes.substr(0, nodes.find(','));
        }
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  throw NoFigure(fmt::format("listModules names no node for {}", kModule));
}

// One round of kill_to_answer on a fresh cluster in `dir`.
double kill_to_answer(const fs::path& dir, const fs::path& certs, const Key& key, int round) {
  fs::create_directories(dir);
  HostCluster cluster(dir, 3, certs, {"KYR_REQUIRE_SIGNATURES=false"});
  wait_all_ready(cluster);
  const auto leader = find_leader(cluster, key);
  {
    // Registration waits for the bundle to reach the node the module is placed on.
    AdminSession session(cluster.socket(leader), key, 60s);
    const auto reply = session.request(Json{{"method", "registerModule"}, {"bundle_path", kyr_bench_echo_wasm_bundle}});
    if (!reply || !reply->value("success", false)) {
      throw NoFigure(fmt::format("registerModule failed: {}", reply ? reply->dump() : std::string("no answer")));
    }
  }
  const auto placed = placement_of(cluster, leader, key);
  const auto victim = index_of(cluster, placed);
  // Deployed and answering everywhere before the kill: the figure is the failover alone.
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    auto session = echo_session(cluster.socket(i), key);
    const auto give_up = Clock::now() + kAnswerLimit;
    while (!echo_once(session, "before")) {
      if (Clock::now() > give_up) throw NoFigure(fmt::format("{} never answered through {}", kModule, cluster.id(i)));
      std::this_thread::sleep_for(kRetryEvery);
    }
  }
  const auto start = Clock::now();
  cluster.kill9(victim);
  const auto first = first_echo(cluster, key, victim, fmt::format("after kill {}", round));
  if (!first) {
    throw NoFigure(fmt::format("no answer within {} s of killing {}{} (logs in {})", kAnswerLimit.count(), placed,
                               victim == leader ? ", the leader" : "", dir.native()));
  }
  const double ms = kyr::bench::ms_between(start, first->at);
  std::printf("mesh_failover/kill_to_answer round=%d ms=%.1f killed=%s%s answered_through=%s\n", round, ms,
              placed.c_str(), victim == leader ? " (leader)" : "", cluster.id(first->member).c_str());
  std::fflush(stdout);
  return ms;
}

// The lines of `log` holding `text` whose time lies after `after` and up to `until`.
int lines_between(const fs::path& log, const std::string& text, const std::string& after, const std::string& until) {
  int n = 0;
  for (const auto& line : kyr::bench::log_lines_with(log, text)) {
    if (line.size() < kyr::bench::kLogTimeLength) continue;
    const auto at = line.substr(0, kyr::bench::kLogTimeLength);
    if (at > after && at <= until) ++n;
  }
  return n;
}

// false_failures on one cluster in `dir`: the total count.
int false_failures(const fs::path& dir, const fs::path& certs, const Key& key, int restarts) {
  fs::create_directories(dir);
  HostCluster cluster(dir, 3, certs, {"KYR_REQUIRE_SIGNATURES=false"});
  wait_all_ready(cluster);
  std::random_device seed_source;
  const auto seed = seed_source();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> restart_after(0, static_cast<int>(kBreakerWindow.count()));
  std::fprintf(stderr, "false_failures: restart delays from seed %u\n", seed);
  int total = 0;
  std::optional<std::size_t> victim;
  for (int r = 1; r <= restarts; ++r) {
    const auto leader = find_leader(cluster, key);
    if (!victim || *victim == leader) {
      if (victim) std::fprintf(stderr, "  %s leads now: another node is restarted\n", cluster.id(leader).c_str());
      victim = leader == cluster.size() - 1 ? 0 : cluster.size() - 1;
    }
    const auto& id = cluster.id(*victim);
    const auto delay = std::chrono::milliseconds(restart_after(rng));
    const auto killed_at = kyr::bench::log_time_at(std::chrono::system_clock::now());
    const auto start = Clock::now();
    cluster.kill9(*victim);
    std::this_thread::sleep_for(delay);
    cluster.start(*victim);
    const auto ready = cluster.wait_ready(*victim);
    if (!ready || ready->size() < kyr::bench::kLogTimeLength) {
      throw NoFigure(fmt::format("{} did not get ready after restart {} (see {})", id, r, cluster.log(*victim).native()));
    }
    const double down_ms = kyr::bench::ms_between(start, Clock::now());
    std::this_thread::sleep_for(kAfterReady);
    const auto ready_at = ready->substr(0, kyr::bench::kLogTimeLength);
    const auto now = kyr::bench::log_time_at(std::chrono::system_clock::now());
    const auto detected = fmt::format("Node {} detected as FAILED", id);
    const int before = lines_between(cluster.log(leader), detected, killed_at, ready_at);
    const int after = lines_between(cluster.log(leader), detected, ready_at, now);
    total += after;
    std::printf(
        "mesh_failover/false_failures round=%d ours=%d node=%s leader=%s restart_after_ms=%lld ready_after_ms=%.0f "
        "failed_before_ready=%d\n",
        r, after, id.c_str(), cluster.id(leader).c_str(), static_cast<long long>(delay.count()), down_ms, before);
    std::fflush(stdout);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int restarts = 20;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::clamp(std::atoi(argv[++i]), 1, 1000);
    } else if (arg == "--restarts" && i + 1 < argc) {
      restarts = std::clamp(std::atoi(argv[++i]), 1, 1000);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = fs::absolute(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--restarts N] [--keep DIR]\n", argv[0]);
      return 2;
    }
  }
  const fs::path root = keep ? *keep : fs::temp_directory_path() / ("kyr-bench-failover-" + std::to_string(::getpid()));
  int rc = 0;
  // Without --keep the directories go, unless a figure failed: its logs say why.
  bool leave_logs = false;
  try {
    fs::create_directories(root);
    // A host run as root starts process modules as an unprivileged user, who must pass
    // through the directories above the data directories.
    fs::permissions(root, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    const auto certs = root / "certs";
    kyr::bench::write_host_certs(certs, 3);
    const auto key = Key::generate();
    if (!key) throw std::runtime_error("cannot make a client key");

    // A round without an answer counts as never answered: it is not dropped from the median.
    std::vector<double> figures;
    std::string why;
    for (int r = 1; r <= rounds; ++r) {
      const auto dir = root / fmt::format("kill-r{}", r);
      try {
        figures.push_back(kill_to_answer(dir, certs, *key, r));
      } catch (const NoFigure& e) {
        figures.push_back(std::numeric_limits<double>::infinity());
        why = e.what();
        leave_logs = true;
        std::printf("mesh_failover/kill_to_answer round=%d ms=none (%s)\n", r, e.what());
        std::fflush(stdout);
      }
      if (!keep && std::isfinite(figures.back())) fs::remove_all(dir);
    }
    const double median = kyr::bench::median(figures);
    if (std::isfinite(median)) {
      std::printf("ROW mesh_failover/kill_to_answer ours_ms=%.1f target=2000\n", median);
    } else {
      std::printf("mesh_failover/kill_to_answer: no figure: most rounds had no answer (last: %s)\n", why.c_str());
    }
    std::fflush(stdout);

    try {
      const int count = false_failures(root / "restarts", certs, *key, restarts);
      std::printf("ROW mesh_failover/false_failures ours=%d target=0\n", count);
    } catch (const NoFigure& e) {
      std::printf("mesh_failover/false_failures: no figure: %s\n", e.what());
      leave_logs = true;
      rc = 1;
    }
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mesh_failover: %s\n", e.what());
    rc = 1;
  }
  if (!keep && !leave_logs) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  } else if (!keep) {
    std::fprintf(stderr, "bench_mesh_failover: logs kept in %s\n", root.c_str());
  }
  return rc;
}
