#include "host/reconcile/reconcile_cycle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_set>

#include "core/async/oneshot_channel.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "host/host_runtime.hpp"
#include "host/reconcile/duplicate_instances.hpp"
#include "host/reconcile/reconcile_module.hpp"

namespace kyr::host {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = kReconcileCycleTarget;

using Provider = std::shared_ptr<core::runtime::RuntimeProvider>;

std::vector<Provider> providers_of(const HostRuntime& host) {
  std::vector<Provider> out;
  for (const auto& p : {host.native_runtime, host.process_provider, host.wasm_provider}) {
    if (p) out.push_back(p);
  }
  return out;
}

// The module pass's shared state. Every lane runs on one strand, so the tally is touched
// by one lane at a time. The lanes own all they write: a cycle abandoned mid-pass (its
// task aborted) leaves them nothing of its own to write to.
struct Pass {
  std::shared_ptr<HostRuntime> host;
  std::vector<core::ModuleId> work;
  RunningSet running;
  std::shared_ptr<ChecksumLocks> locks = std::make_shared<ChecksumLocks>();
  std::shared_ptr<core::Clock> clock;
  bool track_cooldowns = false;
  ReconciliationStats counts;
  // In the order the results came: a failure's time, or none to clear the entry.
  std::vector<std::pair<core::ModuleId, std::optional<core::Clock::TimePoint>>> cooldown_changes;
  std::size_t next = 0;
  std::size_t lanes_left = 0;
  std::optional<core::OneshotSender<bool>> done;
};

void tally(Pass& pass, const core::ModuleId& id, const ReconcileResult<ReconcileAction>& result) {
  const auto shown = id.to_string();
  if (!result) {
    KYR_LOG_WARN(kTarget, "Module reconciliation failed", {{"module", shown}, {"error", result.error().to_string()}});
    pass.counts.errors += 1;
    if (pass.track_cooldowns) pass.cooldown_changes.emplace_back(id, pass.clock->now());
    return;
  }
  switch (*result) {
    case ReconcileAction::BundleFetched:
      pass.counts.fetched += 1;
      break;
    case ReconcileAction::BundleVerified:
      pass.counts.verified += 1;
      break;
    case ReconcileAction::ModuleLoaded:
      pass.counts.loaded += 1;
      break;
    case ReconcileAction::NoActionNeeded:
      break;
  }
  if (*result != ReconcileAction::NoActionNeeded) {
    KYR_LOG_DEBUG(kTarget, "Module reconciled", {{"module", shown}, {"action", reconcile_action_name(*result)}});
  }
  if (pass.track_cooldowns) pass.cooldown_changes.emplace_back(id, std::nullopt);
}

// Takes the next module in list order until none is left; the last lane to end
// reports the pass done.
asio::awaitable<void> lane(std::shared_ptr<Pass> pass) {
  while (pass->next < pass->work.size()) {
    const auto id = pass->work[pass->next++];
    ReconcileResult<ReconcileAction> result = std::unexpected(ReconcileError::internal("reconciliation aborted"));
    try {
      result = co_await reconcile_module(pass->host, id, pass->running, pass->locks);
    } catch (const std::exception& e) {
      result = std::unexpected(ReconcileError::internal(e.what()));
    }
    tally(*pass, id, result);
  }
  if (--pass->lanes_left == 0 && pass->done) {
    auto sender = std::move(*pass->done);
    pass->done.reset();
    (void)std::move(sender).send(true);
  }
}

// The checksum of a record's entry: its JSON text with the surrounding quotes dropped.
std::optional<std::string> ext_checksum(const core::registry::ModuleMetadata& record) {
  auto entry = record.ext.find(std::string(kBundleChecksumExtKey));
  if (entry == record.ext.end()) return std::nullopt;
  std::string text(entry->second.begin(), entry->second.end());
  if (!core::is_valid_utf8(text)) return std::nullopt;
  const auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

// The checksums of every registered module, or none when any listing or record read
// failed: nothing is deleted on partial knowledge.
asio::awaitable<std::optional<std::unordered_set<std::string>>> active_checksums(const HostRuntime& host) {
  // Every cycle that collects: debug, like the completion that removed nothing.
  KYR_LOG_DEBUG(kTarget, "Running garbage collection");
  auto listed = co_await host.registry->list_modules();
  if (!listed) {
    KYR_LOG_WARN(kTarget, "Failed to list modules for GC", {{"error", listed.error().to_string()}});
    co_return std::nullopt;
  }
  std::unordered_set<std::string> active;
  bool complete = true;
  for (const auto& id : *listed) {
    auto record = co_await host.registry->get_module(id);
    if (!record) {
      KYR_LOG_WARN(kTarget, "Failed to get metadata for GC",
                   {{"module", id.to_string()}, {"error", record.error().to_string()}});
      complete = false;
      continue;
    }
    if (!*record) continue;
    if ((*record)->bundle_checksum) active.insert(*(*record)->bundle_checksum);
    if (auto entry = ext_checksum(**record)) active.insert(std::move(*entry));
  }
  KYR_LOG_DEBUG(kTarget, "Collected active checksums", {{"count", active.size()}});
  if (!complete) co_return std::nullopt;
  co_return active;
}

// The copies this node keeps of bundles whose modules run on other nodes, so that no
// single death loses a module, the next one neither once the copy is made again: fetched
// when missing, never loaded.
asio::awaitable<void> keep_bundle_copies(const std::shared_ptr<HostRuntime>& host,
                                         const std::unordered_set<core::ModuleId>& placed,
                                         ReconciliationStats& stats) {
  if (!host->bundle_cache) co_return;
  auto listed = co_await host->registry->list_modules();
  if (!listed) co_return;
  const auto& node = host->config().node_id;
  for (const auto& id : *listed) {
    if (placed.contains(id)) continue;
    auto record = co_await host->registry->get_module(id);
    if (!record || !*record || !(*record)->bundle_checksum) continue;
    const auto& ext = (*record)->ext;
    const auto named = ext.find(std::string(core::registry::kBundleKeeperExt));
    const bool named_here = named != ext.end() && std::string_view(reinterpret_cast<const char*>(named->second.data()),
                                                                   named->second.size()) == node;
    if (!named_here) {
      auto placed = co_await host->registry->placement_nodes(id);
      if (!placed || copy_keeper(*host, id, *placed) != node) continue;
    }
    const auto& checksum = *(*record)->bundle_checksum;
    auto present = co_await host->bundle_cache->has(checksum);
    if (!present || *present) continue;
    const auto shown = id.to_string();
    KYR_LOG_INFO(kTarget, "Keeping a copy of a bundle placed elsewhere", {{"module", shown}, {"checksum", checksum}});
    auto holders = co_await likely_holders(*host, id, **record);
    if (auto fetched = co_await fetch_bundle(host, checksum, std::move(holders)); !fetched) {
      KYR_LOG_WARN(kTarget, "Module reconciliation failed", {{"module", shown}, {"error", fetched.error().to_string()}});
      stats.errors += 1;
      continue;
    }
    stats.fetched += 1;
  }
}

}  // namespace

std::vector<core::ModuleId> is_in_failure_cooldown(const std::vector<core::ModuleId>& placed,
                                                   const FailureCooldowns* cooldowns, core::Clock::TimePoint now,
                                                   std::chrono::nanoseconds period, std::uint64_t& skipped) {
  if (!cooldowns) return placed;
  std::vector<core::ModuleId> taken;
  taken.reserve(placed.size());
  for (const auto& id : placed) {
    auto entry = cooldowns->find(id);
    if (entry != cooldowns->end()) {
      const auto age = entry->second > now ? core::Clock::Duration::zero() : now - entry->second;
      if (age < period) {
        KYR_LOG_DEBUG(kTarget, "Skipping module reconciliation (in cooldown after failure)",
                      {{"module", id.to_string()}});
        skipped += 1;
        continue;
      }
    }
    taken.push_back(id);
  }
  return taken;
}

asio::awaitable<ReconcileResult<ReconciliationStats>> reconcile_cycle(std::shared_ptr<HostRuntime> host,
                                                                      FailureCooldowns* cooldowns,
                                                                      const ReconcileSettings& settings,
                                                                      const ReconciliationTotals& totals) {
  ReconciliationStats stats;
  const auto& node = host->config().node_id;
  // Orphan candidates are what ran before the placements are read: a module is
  // registered (and waited for in this node's view) before it starts, so one started
  // since is placed in what is read next, never taken for an orphan.
  std::vector<std::pair<core::ModuleId, Provider>> holders;
  {
    std::unordered_set<core::ModuleId> seen;
    for (const auto& provider : providers_of(*host)) {
      for (auto& id : provider->loaded_modules()) {
        if (seen.insert(id).second) holders.emplace_back(std::move(id), provider);
      }
    }
  }

  auto placed = co_await host->registry->list_all_modules(node);
  if (!placed) co_return std::unexpected(ReconcileError::registry(placed.error().to_string()));
  if (auto removed = co_await remove_duplicate_instances(host, *placed); !removed.empty()) {
    std::erase_if(*placed, [&](const core::ModuleId& id) { return std::ranges::find(removed, id) != removed.end(); });
  }
  stats.registered = placed->size();
  auto all = co_await host->registry->list_modules();
  stats.total_registered = all ? all->size() : stats.registered;
  stats.placement_skipped = stats.total_registered > stats.registered ? stats.total_registered - stats.registered : 0;
  KYR_LOG_DEBUG(kTarget, "Retrieved placement-filtered modules for this node",
                {{"count", stats.registered},
                 {"total", stats.total_registered},
                 {"skipped", stats.placement_skipped},
                 {"node", node}});

  // What runs here, in every runtime, read after the placements: a placed module started
  // meanwhile is not loaded twice.
  auto running = std::make_shared<std::unordered_set<core::ModuleId>>();
  for (const auto& provider : providers_of(*host)) {
    for (auto& id : provider->loaded_modules()) running->insert(std::move(id));
  }
  stats.running = running->size();
  KYR_LOG_DEBUG(kTarget, "Retrieved running modules", {{"count", stats.running}});

  auto pass = std::make_shared<Pass>();
  pass->host = host;
  pass->work = is_in_failure_cooldown(*placed, cooldowns, settings.clock->now(), settings.failure_cooldown,
                                      stats.cooldown_skipped);
  pass->running = running;
  pass->track_cooldowns = cooldowns != nullptr;
  pass->clock = settings.clock;
  if (!pass->work.empty()) {
    const auto width = std::max<std::size_t>(1, std::min(settings.concurrency, pass->work.size()));
    pass->lanes_left = width;
    // No structured bindings in coroutines: g++ mishandles their hidden object.
    auto done = core::oneshot_channel<bool>();
    pass->done.emplace(std::move(done.first));
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < width; ++i) asio::co_spawn(strand, lane(pass), asio::detached);
    (void)co_await done.second.recv();
    stats.fetched = pass->counts.fetched;
    stats.verified = pass->counts.verified;
    stats.loaded = pass->counts.loaded;
    stats.errors = pass->counts.errors;
    if (cooldowns) {
      for (const auto& change : pass->cooldown_changes) {
        if (change.second) {
          (*cooldowns)[change.first] = *change.second;
        } else {
          cooldowns->erase(change.first);
        }
      }
    }
  }

  const std::unordered_set<core::ModuleId> placed_set(placed->begin(), placed->end());
  co_await keep_bundle_copies(host, placed_set, stats);
  std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& holder : holders) {
    const auto& id = holder.first;
    const auto& provider = holder.second;
    if (placed_set.contains(id)) continue;
    if (!provider->has_module(id)) continue;  // a duplicate stopped above, or gone meanwhile
    const auto shown = id.to_string();
    KYR_LOG_INFO(kTarget, "Detected orphan module (running but not placed on this node)",
                 {{"module", shown}, {"node", node}});
    // The runtime's own unload: the registration stays (another node may run it).
    auto stopped = co_await provider->unload_module(id);
    if (stopped) {
      KYR_LOG_INFO(kTarget, "Stopped orphan module", {{"module", shown}});
      stats.orphans += 1;
    } else {
      KYR_LOG_WARN(kTarget, "Failed to stop orphan module", {{"module", shown}, {"error", stopped.error().to_string()}});
      stats.errors += 1;
    }
  }
  if (stats.orphans > 0) KYR_LOG_DEBUG(kTarget, "Stopped orphan modules", {{"count", stats.orphans}});

  if (!collection_due(totals.total_cycles.load())) co_return stats;
  // A bundle stored from here on is kept, even when no record named it yet. File times
  // come from a coarse clock, so the margin keeps a file written just after this read.
  const auto began = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto active = co_await active_checksums(*host);
  if (!host->bundle_cache) {
    KYR_LOG_DEBUG(kTarget, "Bundle cache not available, skipping GC");
    co_return stats;
  }
  if (!active) {
    KYR_LOG_WARN(kTarget, "Skipping garbage collection: module records incomplete");
    co_return stats;
  }
  auto collected = co_await host->bundle_cache->gc(std::move(*active), began);
  if (collected) {
    stats.bundles_removed = collected->bundles_removed;
    stats.bytes_freed = collected->bytes_freed;
    if (stats.bundles_removed != 0) {
      KYR_LOG_INFO(kTarget, "Garbage collection complete",
                   {{"bundles_removed", stats.bundles_removed}, {"bytes_freed", stats.bytes_freed}});
    } else {
      KYR_LOG_DEBUG(kTarget, "Garbage collection complete",
                    {{"bundles_removed", stats.bundles_removed}, {"bytes_freed", stats.bytes_freed}});
    }
  } else {
    KYR_LOG_WARN(kTarget, "Garbage collection failed", {{"error", collected.error().to_string()}});
    stats.errors += 1;
  }
  co_return stats;
}

}  // namespace kyr::host
