// Cluster formation and leader failover, kyr-host processes beside etcd 3.4, in turns
// within one run, several rounds, medians:
//   form3, form5  from spawning every process on fresh data directories to the first
//                 write a client sees committed;
//   leader_kill3  a formed three-node cluster, leader SIGKILLed: from the kill to the
//                 first write a client sees committed under the new leader.
// Ours: kyr-host processes on loopback naming each other as seeds, RBAC off; the write is
// proposeCommand(AddAnnotation) through each host's admin socket (a follower refuses it,
// the leader commits it through Raft). etcd: a static cluster, a v3 put on the HTTP/JSON
// gateway of each member. Each member's client tries until one write succeeds: ours
// again 5 ms after each answer (a host answers a write at once, refused or committed);
// etcd's with a fresh attempt every 20 ms (a put waits while there is no leader). Both sides run plaintext on loopback unless --tls is given, which runs ours
// with mutual TLS (certificates as `kyr mesh` makes them); etcd stays plaintext.
//
//   taskset -c 4-7 bench_mesh_formation [--rounds N] [--tls] [--keep DIR]
//
// --keep DIR keeps every round's logs and data directories under DIR.
// Prints `ROW mesh_formation/<case> ours_ms=.. peer_ms=.. ratio=.. target=..`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/security/crypto_ed25519.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/kyr_command_json.hpp"
#include "support/etcd_peer.hpp"
#include "support/first_success.hpp"
#include "support/host_cluster.hpp"
#include "support/rounds.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyr::bench::Clock;
using kyr::bench::Attempt;
using kyr::bench::first_success;
using kyr::bench::HostCluster;
using kyr::bench::ms_between;
using kyr::bench::RetryPace;

constexpr auto kGiveUp = 120s;
constexpr auto kSettle = 1s;

// Wall-clock time for matching the hosts' log lines.
std::string wall_at(std::chrono::system_clock::time_point now) {
  const auto t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}Z", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}
std::string wall_now() { return wall_at(std::chrono::system_clock::now()); }

// Waits until `ready(i)` holds for every member not in `skip`; false after kGiveUp.
bool all_ready(std::size_t members, const std::function<bool(std::size_t)>& ready,
               std::optional<std::size_t> skip = std::nullopt) {
  const auto give_up = Clock::now() + kGiveUp;
  for (std::size_t i = 0; i < members; ++i) {
    if (skip && *skip == i) continue;
    while (!ready(i)) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  return true;
}

// proposeCommand(AddAnnotation) through one host's admin session.
class AdminWriter {
 public:
  AdminWriter(fs::path socket, const kyr::core::security::Ed25519SigningKey& key) : session_(std::move(socket), key) {}

  // Once: true when the host answers that it committed. `answered` is set when the host
  // answered at all (a follower's refusal included).
  bool write(const std::string& target, bool* answered = nullptr) {
    kyr::core::KyrCommand command{kyr::core::KyrCommand::AddAnnotation{"module", target, "note", "formation", {}}};
    const auto json = kyr::core::serialize_kyr_command(command);
    if (!json) throw std::runtime_error("cannot write the command as JSON");
    auto reply = session_.request(
        nlohmann::json{{"method", "proposeCommand"}, {"command", nlohmann::json::parse(json->dump())}});
    if (!reply) return false;
    if (answered != nullptr) *answered = true;
    last_ = reply->dump();
    return reply->value("success", false);
  }
  [[nodiscard]] const std::string& last_reply() const { return last_; }

 private:
  kyr::bench::AdminSession session_;
  std::string last_;
};

struct Side {
  const char* name;
  // Spawns a cluster of n members in the directory.
  std::function<void(const fs::path&, std::size_t)> spawn;
  std::function<void()> drop;
  std::function<std::size_t()> size;
  // Between fresh attempts on one member; zero: one attempt after another.
  std::chrono::milliseconds overlap{0};
  // A fresh client of member i writing `key`.
  std::function<Attempt(std::size_t, const std::string&)> writer;
  // True once member i answers and knows the leader.
  std::function<bool(std::size_t)> settled;
  // The member that leads now.
  std::function<std::optional<std::size_t>()> leader;
  std::function<void(std::size_t)> kill9;
};

Side ours(const kyr::core::security::Ed25519SigningKey& key, const std::optional<fs::path>& certs) {
  auto cluster = std::make_shared<std::unique_ptr<HostCluster>>();
  Side s;
  s.name = "kyr-host";
  s.spawn = [cluster, certs](const fs::path& dir, std::size_t n) {
    *cluster = std::make_unique<HostCluster>(dir, n, certs);
  };
  s.drop = [cluster] { cluster->reset(); };
  s.size = [cluster] { return (*cluster)->size(); };
  s.writer = [cluster, &key](std::size_t i, const std::string& target) {
    auto writer = std::make_shared<AdminWriter>((*cluster)->socket(i), key);
    return Attempt([writer, target] { return writer->write(target); });
  };
  // The leader commits; a follower refuses, naming the leader.
  s.settled = [cluster, &key](std::size_t i) {
    AdminWriter writer((*cluster)->socket(i), key);
    bool answered = false;
    if (writer.write("settle", &answered)) return true;
    return answered && writer.last_reply().find("leader: ") != std::string::npos;
  };
  // Followers refuse writes: the member whose write commits leads.
  s.leader = [cluster, writer = s.writer]() -> std::optional<std::size_t> {
    const auto first = first_success((*cluster)->size(), [&](std::size_t i) { return writer(i, "leader"); });
    if (!first) return std::nullopt;
    return first->member;
  };
  s.kill9 = [cluster](std::size_t i) { (*cluster)->host(i).stop(SIGKILL); };
  return s;
}

Side etcd() {
  auto cluster = std::make_shared<std::unique_ptr<kyr::bench::EtcdCluster>>();
  Side s;
  s.name = "etcd";
  // A put on a member without a leader waits (up to the client's limit) instead of
  // failing at once.
  s.overlap = 20ms;
  s.spawn = [cluster](const fs::path& dir, std::size_t n) {
    *cluster = std::make_unique<kyr::bench::EtcdCluster>(dir, n);
  };
  s.drop = [cluster] {
    if (*cluster) {
      for (std::size_t i = 0; i < (*cluster)->size(); ++i) (*cluster)->member(i).stop(SIGKILL);
    }
    cluster->reset();
  };
  s.size = [cluster] { return (*cluster)->size(); };
  s.writer = [cluster](std::size_t i, const std::string& key) {
    auto client = std::make_shared<kyr::bench::HttpClient>((*cluster)->client_ports()[i], 3s);
    const auto body = kyr::bench::etcd_put_body(key, "formation");
    return Attempt([client, body] { return client->post("/v3/kv/put", body).has_value(); });
  };
  // A put through any member goes to the leader: one that commits shows the member
  // reaches it.
  s.settled = [cluster](std::size_t i) {
    kyr::bench::HttpClient client((*cluster)->client_ports()[i], 3s);
    return client.post("/v3/kv/put", kyr::bench::etcd_put_body("settle", "1")).has_value();
  };
  s.leader = [cluster] { return (*cluster)->leader(); };
  s.kill9 = [cluster](std::size_t i) { (*cluster)->member(i).stop(SIGKILL); };
  return s;
}

// Spawn to first commit.
double formation(Side& side, const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  std::fprintf(stderr, "  %s form%zu: spawn at %s\n", side.name, n, wall_now().c_str());
  const auto start = Clock::now();
  side.spawn(dir, n);
  const auto first = first_success(n, [&](std::size_t i) { return side.writer(i, "first"); }, std::nullopt,
                                    RetryPace{.overlap = side.overlap});
  if (!first) throw std::runtime_error(fmt::format("{}: no write committed on {} members", side.name, n));
  const double ms = ms_between(start, first->at);
  std::fprintf(stderr, "  %s form%zu: %.0f ms (first commit through member %zu, at %s)\n", side.name, n, ms,
               first->member, wall_at(first->wall).c_str());
  side.drop();
  return ms;
}

// Kill -9 of the leader of a formed, settled cluster to the first commit under the next.
double leader_kill(Side& side, const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  side.spawn(dir, n);
  if (!first_success(n, [&](std::size_t i) { return side.writer(i, "formed"); }) ||
      !all_ready(n, side.settled)) {
    throw std::runtime_error(fmt::format("{}: the cluster did not form", side.name));
  }
  std::this_thread::sleep_for(kSettle);
  const auto leader = side.leader();
  if (!leader) throw std::runtime_error(fmt::format("{}: no leader", side.name));
  const std::size_t victim = *leader;
  std::fprintf(stderr, "  %s kill: member %zu at %s\n", side.name, victim, wall_now().c_str());
  const auto start = Clock::now();
  side.kill9(victim);
  const auto first = first_success(n, [&](std::size_t i) { return side.writer(i, "after"); }, victim,
                                    RetryPace{.overlap = side.overlap});
  if (!first) throw std::runtime_error(fmt::format("{}: nothing committed after the leader died", side.name));
  const double ms = ms_between(start, first->at);
  std::fprintf(stderr, "  %s kill: %.0f ms (commit through member %zu, at %s)\n", side.name, ms, first->member,
               wall_at(first->wall).c_str());
  side.drop();
  return ms;
}

void row(const char* name, double ours_ms, double peer_ms, const char* target) {
  std::printf("ROW mesh_formation/%s ours_ms=%.1f peer_ms=%.1f ratio=%.3f target=%s\n", name, ours_ms, peer_ms,
              peer_ms > 0 ? ours_ms / peer_ms : 0.0, target);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = kyr::bench::rounds();
  bool tls = false;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--tls") {
      tls = true;
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = fs::absolute(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--tls] [--keep DIR]\n", argv[0]);
      return 2;
    }
  }
  const fs::path root = keep ? *keep : fs::temp_directory_path() / ("kyr-bench-formation-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // A host run as root starts process modules as an unprivileged user, who must pass
  // through the directories above the data directories.
  fs::permissions(root, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  int rc = 0;
  try {
    std::optional<fs::path> certs;
    if (tls) {
      certs = root / "certs";
      kyr::bench::write_host_certs(*certs, 5);
    }
    const auto key = kyr::core::security::Ed25519SigningKey::generate();
    if (!key) throw std::runtime_error("cannot make a client key");
    Side sides[] = {ours(*key, certs), etcd()};
    struct Case {
      const char* name;
      std::size_t n;
      bool kill;
      const char* target;
      std::vector<double> figures[2];
    };
    Case cases[] = {{"form3", 3, false, "<=4", {}}, {"form5", 5, false, "<=4", {}}, {"leader_kill3", 3, true, "<=1", {}}};
    for (int r = 0; r < rounds; ++r) {
      std::fprintf(stderr, "round %d\n", r + 1);
      for (auto& c : cases) {
        for (std::size_t s = 0; s < 2; ++s) {
          const auto dir = root / fmt::format("r{}-{}-{}", r + 1, c.name, sides[s].name);
          c.figures[s].push_back(c.kill ? leader_kill(sides[s], dir, c.n) : formation(sides[s], dir, c.n));
          if (!keep) fs::remove_all(dir);
        }
      }
    }
    for (auto& c : cases) {
      std::string all;
      for (std::size_t s = 0; s < 2; ++s) {
        all += std::string(s ? "; " : "") + sides[s].name + ":";
        for (const double v : c.figures[s]) all += fmt::format(" {:.0f}", v);
      }
      std::fprintf(stderr, "%s%s ms: %s\n", c.name, tls ? " (ours over TLS)" : "", all.c_str());
      row(c.name, kyr::bench::median(c.figures[0]), kyr::bench::median(c.figures[1]), c.target);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mesh_formation: %s\n", e.what());
    rc = 1;
  }
  if (!keep) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  return rc;
}
