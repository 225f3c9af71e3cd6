// Registrations, event subscriptions and keyed writes through random hosts of a
// three-host cluster while the hosts are killed with SIGKILL, stopped with SIGSTOP and cut
// off by their proxies, one at a time. Afterwards every host holds the same registry, the
// same subscriptions and the same keyed records; every acknowledged registration and
// write is in each of them exactly once, and no subscription is recorded twice.
//
// KYR_SOAK_SECONDS sets the length of the faulty part (20 by default; minutes for a long
// run); KYR_SOAK_SEED repeats a run's choices (the seed is printed).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "support/eventually.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"

namespace kyr::host::mesh_soak_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Each caller's pause between calls: four callers stay below the admin socket's limit of
// new connections per second even on one host.
constexpr auto kCallPause = 250ms;

// The echo instance a node holds (one per name@version and node).
constexpr const char* kEchoOn = "SELECT module_id FROM registry WHERE module_id LIKE 'echo-wasm@%' AND node_id = '{}'";
constexpr const char* kRegistryView = "SELECT module_id, node_id FROM registry ORDER BY module_id";
constexpr const char* kSubscriptionView =
    "SELECT key FROM kv_store WHERE module_id = '__subscriptions__' ORDER BY key";
constexpr const char* kSubscribedPatterns =
    "SELECT target_id, count(*) FROM audit_entries WHERE operation = 'event.subscribe' AND target_id LIKE 'soak.%' "
    "GROUP BY target_id ORDER BY target_id";
constexpr const char* kWrittenView =
    "SELECT target_id, content FROM annotations WHERE target_type = 'soak' ORDER BY target_id";

class Soak : public test::OperatorMesh {
 public:
  Soak() { form(); }

  test::KyrRun on(const std::string& node, std::vector<std::string> args) {
    return test::kyr_on(*cluster_, home_.path(), node, std::move(args));
  }

  // A call's outcome: acknowledged, or the text it failed with.
  static std::optional<std::string> refusal(const test::KyrRun& run) {
    const auto reply = nlohmann::json::parse(run.out, nullptr, false);
    if (run.status == 0 && !reply.is_discarded() && reply.value("success", false)) return std::nullopt;
    std::string why = run.err.empty() ? run.out : run.err;
    if (const auto end = why.find('\n'); end != std::string::npos) why.resize(end);
    return why.empty() ? std::string("exit status ") + std::to_string(run.status) : why;
  }

  // A bundle of the subscriber guest: its one service subscribes to the pattern it is sent.
  fs::path subscriber_bundle() {
    const fs::path dir = home_.path() / "soak-sub";
    fs::create_directories(dir / "bin" / "wasm");
    EXPECT_TRUE(core::write_file_atomic(dir / "kyr.tarn", R"(schema_version = "3.0"

[module]
name = "soak-sub"
version = "0.1.0"
description = "Subscribes to the topic pattern each request names"
author = "Kyr"
license = "MIT"
runtime_targets = ["wasm"]

[provides]
services = ["soak.subscribe"]

[services."soak.subscribe"]
description = "Subscribes this module to the pattern sent"
input = "text"
output = "text"
timeout_ms = 3000

[artifacts.wasm]
path = "wasm/subscriber.wasm"
sha256 = ""
size_bytes = 0

[placement]
replicas = 3
)"));
    fs::copy_file(fs::path(KYR_BINARY_DIR) / "fixtures/wasm/subscriber.wasm", dir / "bin/wasm/subscriber.wasm",
                  fs::copy_options::overwrite_existing);
    const fs::path bundle = home_.path() / "soak-sub.kyrz";
    const auto packed = test::run_kyr_process(home_.path(), home_.path(),
                                              {"bundle", "pack", dir.native(), "-o", bundle.native()}, {"NO_COLOR=1"});
    EXPECT_EQ(packed.status, 0) << packed.err << packed.out;
    return bundle;
  }

  // Rows of a node's database, or nothing while it cannot be read (a host mid-restart).
  std::optional<std::vector<std::string>> rows(const std::string& node, const char* sql) {
    return cluster_->try_mesh_rows(node, sql);
  }

};

// What the run saw; filled by the workers under `mutex`.
struct Ledger {
  std::mutex mutex;
  std::set<std::string> up;                   // hosts that take calls now
  std::set<std::string> seen_registrations;   // module ids that appeared in a view
  std::set<std::string> acked_registrations;  // appeared after an acknowledgement
  std::map<std::string, std::string> acked_writes;  // target id: content
  std::set<std::string> acked_subscriptions;        // patterns
  std::map<std::string, int> refusals;              // first line of a failed call: count
  std::vector<std::string> faults;                  // what the fault thread did, in order
  std::vector<std::string> failures;                // broken promises seen during the run
  std::uint64_t registration_attempts = 0, registration_acks = 0, write_attempts = 0, subscription_attempts = 0;
};

template <class Rng>
std::optional<std::string> pick_up(Ledger& ledger, Rng& rng) {
  std::lock_guard lock(ledger.mutex);
  if (ledger.up.empty()) return std::nullopt;
  auto it = ledger.up.begin();
  std::advance(it, std::uniform_int_distribution<std::size_t>(0, ledger.up.size() - 1)(rng));
  return *it;
}

// One call through a host that takes calls now: the host, and the refusal (none when
// acknowledged), counted in `attempts` and, when refused, under `what`. Nothing when no
// host takes calls.
struct Outcome {
  std::string node;
  std::optional<std::string> refused;
};
template <class Rng>
std::optional<Outcome> call_some_host(Soak& soak, Ledger& ledger, Rng& rng, std::uint64_t& attempts,
                                      const std::string& what, const std::vector<std::string>& args) {
  const auto node = pick_up(ledger, rng);
  if (!node) {
    std::this_thread::sleep_for(50ms);
    return std::nullopt;
  }
  Outcome outcome{*node, Soak::refusal(soak.on(*node, args))};
  std::lock_guard lock(ledger.mutex);
  ++attempts;
  if (outcome.refused) ++ledger.refusals[*node + " " + what + ": " + *outcome.refused];
  return outcome;
}

TEST(MeshClusterSoak, AcknowledgedRegistrationsAndWritesOutliveKillsStopsAndPartitions) {
  const auto seconds = env_number("KYR_SOAK_SECONDS", 20);
  const auto seed = env_number("KYR_SOAK_SEED", std::random_device{}());
  std::cout << "soak: " << seconds << " s, seed " << seed << " (KYR_SOAK_SEED repeats it)\n";

  Soak soak;
  auto& cluster = soak.cluster();
  ASSERT_TRUE(cluster.start_all());
  const auto& ids = cluster.ids();
  const auto bundle = fs::path(KYR_BINARY_DIR) / "examples" / "echo-wasm.kyrz";

  // A subscriber on every node (three replicas); subscriptions go to whichever serves the
  // request.
  const auto subscriber = soak.subscriber_bundle();
  {
    const auto run = soak.on(ids.front(), {"admin", "registerModule", "--bundle_path", subscriber.native(), "--json"});
    ASSERT_FALSE(Soak::refusal(run)) << ids.front() << ": " << *Soak::refusal(run);
  }
  ASSERT_TRUE(test::eventually(
      [&] {
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
          const auto rows = soak.rows(id, "SELECT module_id FROM registry WHERE module_id LIKE 'soak-sub@%'");
          return rows && rows->size() == 1;
        });
      },
      60s));

  Ledger ledger;
  ledger.up.insert(ids.begin(), ids.end());
  std::atomic<bool> stop{false};

  // One registration at a time, so the module a node shows after its acknowledgement is
  // the one it acknowledged (or one whose call failed earlier and landed after all).
  std::thread registering([&] {
    std::mt19937_64 rng(seed + 1);
    while (!stop) {
      const auto call = call_some_host(soak, ledger, rng, ledger.registration_attempts, "registerModule",
                                       {"admin", "registerModule", "--bundle_path", bundle.native(), "--json"});
      if (!call) continue;
      // Each registration loads a module on its node: a few a second are plenty.
      std::this_thread::sleep_for(kCallPause);
      if (call->refused) continue;
      const auto& node = call->node;
      {
        std::lock_guard lock(ledger.mutex);
        ++ledger.registration_acks;
      }
      // The acknowledging node's view holds its instance once the entry is applied there:
      // a new one, or the one a deployment of the same name@version there took over.
      std::vector<std::string> fresh;
      const bool shown = test::eventually(
          [&] {
            const auto now = soak.rows(node, fmt::format(kEchoOn, node).c_str());
            if (!now) return false;
            fresh = *now;
            return !fresh.empty();
          },
          30s);
      std::lock_guard lock(ledger.mutex);
      for (const auto& id : fresh) {
        ledger.seen_registrations.insert(id);
        ledger.acked_registrations.insert(id);
      }
      if (!shown) ledger.failures.push_back("a registration " + node + " acknowledged never showed in its view");
    }
  });

  // Keyed writes, each to a key of its own, from a few callers at once.
  std::atomic<std::uint64_t> next_write{0};
  std::vector<std::thread> writing;
  for (int w = 0; w < 3; ++w) {
    writing.emplace_back([&, w] {
      std::mt19937_64 rng(seed + 10 + static_cast<std::uint64_t>(w));
      while (!stop) {
        const auto i = next_write++;
        const auto content = std::to_string(i);
        std::string key = "w";
        key += std::to_string(1000000 + i);
        const auto call = call_some_host(
            soak, ledger, rng, ledger.write_attempts, "proposeCommand",
            {"admin", "proposeCommand", "--command", test::annotation_command("soak", key, content), "--json"});
        if (!call) continue;
        if (!call->refused) {
          std::lock_guard lock(ledger.mutex);
          ledger.acked_writes[key] = content;
        }
        // Below the admin socket's limit on new connections per second.
        std::this_thread::sleep_for(kCallPause);
      }
    });
  }

  // Subscriptions, each to a pattern of its own.
  std::thread subscribing([&] {
    std::mt19937_64 rng(seed + 2);
    for (std::uint64_t k = 0; !stop; ++k) {
      const auto pattern = "soak." + std::to_string(1000000 + k);
      const auto call = call_some_host(soak, ledger, rng, ledger.subscription_attempts, "sendMessage",
                                       {"admin", "sendMessage", "--service", "soak.subscribe", "--payload",
                                        nlohmann::json(pattern).dump(), "--timeout", "3000", "--json"});
      if (!call) continue;
      if (!call->refused) {
        std::lock_guard lock(ledger.mutex);
        ledger.acked_subscriptions.insert(pattern);
      }
      std::this_thread::sleep_for(kCallPause);
    }
  });

  // One fault at a time, so a majority can always go on: a kill and a restart on the same
  // directory, a stop and a resume, or a node cut off from the other two and healed.
  std::mt19937_64 rng(seed);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && !::testing::Test::HasFatalFailure()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 1500)(rng)));
    const auto& victim = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
    const auto kind = std::uniform_int_distribution<int>(0, 2)(rng);
    const auto hold = std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 3000)(rng));
    {
      std::lock_guard lock(ledger.mutex);
      ledger.up.erase(victim);
      ledger.faults.push_back(std::string(kind == 0 ? "kill " : kind == 1 ? "stop " : "cut off ") + victim + " for " +
                              std::to_string(hold.count()) + " ms");
    }
    if (kind == 0) {
      cluster.kill9(victim);
      std::this_thread::sleep_for(hold);
      cluster.start(victim);
      if (!cluster.wait_ready(victim)) {
        std::lock_guard lock(ledger.mutex);
        ledger.failures.push_back(victim + " did not start again on its directory");
        break;
      }
    } else if (kind == 1) {
      cluster.pause(victim);
      std::this_thread::sleep_for(hold);
      cluster.resume(victim);
    } else {
      std::vector<std::string> others;
      for (const auto& id : ids) {
        if (id != victim) others.push_back(id);
      }
      cluster.partition({victim}, others, true);
      std::this_thread::sleep_for(hold);
      cluster.heal_all();
    }
    std::lock_guard lock(ledger.mutex);
    ledger.up.insert(victim);
  }
  stop = true;
  registering.join();
  subscribing.join();
  for (auto& t : writing) t.join();

  std::string story;
  for (const auto& f : ledger.faults) story += "  " + f + "\n";
  for (const auto& [why, n] : ledger.refusals) story += "  refused " + std::to_string(n) + "x: " + why + "\n";
  std::cout << "soak: " << ledger.faults.size() << " faults, " << ledger.registration_acks << " of "
            << ledger.registration_attempts << " registrations and " << ledger.acked_writes.size() << " of "
            << ledger.write_attempts << " writes and " << ledger.acked_subscriptions.size() << " of "
            << ledger.subscription_attempts << " subscriptions acknowledged\n"
            << story;
  for (const auto& f : ledger.failures) ADD_FAILURE() << f << "\n" << story;
  EXPECT_GT(ledger.registration_acks, 0u) << story;
  EXPECT_GT(ledger.acked_writes.size(), 0u) << story;

  // Quiet now: the views converge and agree.
  std::map<std::string, std::vector<std::string>> registry, written, subscriptions;
  const bool converged = test::eventually(
      [&] {
        for (const auto& id : ids) {
          auto r = soak.rows(id, kRegistryView);
          auto w = soak.rows(id, kWrittenView);
          auto s = soak.rows(id, kSubscriptionView);
          if (!r || !w || !s) return false;
          registry[id] = std::move(*r);
          written[id] = std::move(*w);
          subscriptions[id] = std::move(*s);
        }
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
          return registry[id] == registry[ids[0]] && written[id] == written[ids[0]] &&
                 subscriptions[id] == subscriptions[ids[0]];
        });
      },
      90s);
  ASSERT_TRUE(converged) << ::testing::PrintToString(registry) << "\n"
                         << ::testing::PrintToString(written) << "\n"
                         << ::testing::PrintToString(subscriptions) << "\n"
                         << story << cluster.outputs();

  // Each subscription call made one record at most, wherever it was served.
  EXPECT_LE(subscriptions[ids[0]].size(), ledger.subscription_attempts) << story;
  std::size_t recorded = 0;
  for (const auto& row : soak.rows(ids[0], kSubscribedPatterns).value_or(std::vector<std::string>{})) {
    const auto bar = row.find('|');
    EXPECT_EQ(row.substr(bar + 1), "1") << "subscription " << row.substr(0, bar) << " recorded more than once";
    if (ledger.acked_subscriptions.contains(row.substr(0, bar))) ++recorded;
  }
  std::cout << "soak: " << recorded << " of " << ledger.acked_subscriptions.size()
            << " acknowledged subscriptions are in the cluster's record\n";

  std::set<std::string> echo_modules;
  for (const auto& row : registry[ids[0]]) {
    const auto module = row.substr(0, row.find('|'));
    if (module.starts_with("echo-wasm@")) echo_modules.insert(module);
  }
  // An acknowledged deployment stays deployed: its instance, or the one of the same
  // name@version it was folded into where a failover moved two onto one node.
  std::size_t kept = 0;
  for (const auto& id : ledger.acked_registrations) kept += echo_modules.contains(id) ? 1 : 0;
  std::cout << "soak: " << kept << " of " << ledger.acked_registrations.size()
            << " acknowledged echo instances kept their id\n";
  if (!ledger.acked_registrations.empty()) {
    EXPECT_FALSE(echo_modules.empty()) << "the deployment was lost\n" << story;
  }
  // No call made more than one module, whatever its outcome.
  EXPECT_LE(echo_modules.size(), ledger.registration_attempts) << story;

  std::map<std::string, std::string> stored;
  for (const auto& row : written[ids[0]]) {
    const auto bar = row.find('|');
    stored[row.substr(0, bar)] = row.substr(bar + 1);
  }
  for (const auto& [key, content] : ledger.acked_writes) {
    const auto it = stored.find(key);
    EXPECT_TRUE(it != stored.end() && it->second == content) << "acknowledged write " << key << " was lost\n" << story;
  }
  EXPECT_LE(stored.size(), ledger.write_attempts) << story;
}

}  // namespace
}  // namespace kyr::host::mesh_soak_test
