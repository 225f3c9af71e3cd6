/*
 * Brings one module to its wanted state in a single pass. reconcile_module reads the registry
 * record, takes the lock of the bundle's checksum, repairs the cache through likely_holders and
 * fetch_bundle when the bundle is missing or damaged, and hands the cached path to
 * load_reconciled_module if the module is not running. The lock is held to the end of the pass, so
 * checking, replacing and loading one bundle do not interleave between passes that share the same
 * ChecksumLocks. Failures travel back as ReconcileError values, and load results also go to the
 * host's module_failures.
 */
#include "host/reconcile/reconcile_module.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "core/mesh/registry/rendezvous.hpp"
#include "core/registry/distributed_registry.hpp"
#include "host/bundle_rpc/bundle_client.hpp"
#include "host/deploy/bundle_registration.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "host/deploy/node_instances.hpp"
#include "host/host_runtime.hpp"
#include "host/module_loader/manifest_reading.hpp"
#include "host/module_loader/module_loader.hpp"
#include "host/sys/sys_module.hpp"

namespace kyr::host {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = kReconcileModuleTarget;

ReconcileError load_failed(std::string text) { return ReconcileError::module_load_failed(std::move(text)); }

}  // namespace

boost::asio::awaitable<core::AsyncMutex<>::Guard> ChecksumLocks::lock(const std::string& checksum) {
  std::shared_ptr<core::AsyncMutex<>> entry;
  {
    // The std::mutex guards only the map and is released before the co_await; held across the
    // suspension, it could block the threads that run other passes.
    std::lock_guard guard(mutex_);
    // Entries stay in the map, so callers with the same checksum reach the same lock.
    auto& slot = locks_[checksum];
    if (!slot) slot = std::make_shared<core::AsyncMutex<>>();
    entry = slot;
  }
  co_return co_await entry->lock();
}

std::optional<std::string> copy_keeper(const HostRuntime& host, const core::ModuleId& module,
                                       const std::vector<std::string>& placed) {
  const auto distributed = std::dynamic_pointer_cast<core::registry::DistributedRegistry>(host.registry);
  if (!distributed) return std::nullopt;
  const auto active = distributed->state().active_nodes.keys();
  // Ranks as many nodes as are active, so skipping the placed ones still reaches the last
  // candidate; the cap only keeps the size_t within the uint32_t parameter. With the ranking n2,
  // n5, n1 and the module placed on n2, the keeper is n5.
  const auto ranking = core::mesh::registry::rendezvous_select_nodes(
      module, static_cast<std::uint32_t>(std::min<std::size_t>(active.size(), UINT32_MAX)), active);
  for (const auto& node : ranking) {
    if (std::ranges::find(placed, node) == placed.end()) return node;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::vector<std::string>> likely_holders(const HostRuntime& host, const core::ModuleId& module,
                                                                const core::registry::ModuleMetadata& record) {
  std::vector<std::string> out;
  const auto& self = host.config().node_id;
  // Keeps the order of insertion, which fetch_bundle preserves in its peer list, and drops empty
  // names, repeats and this node. On n1, with n2 as deployer, n3 as both recorded and computed
  // keeper, and placements n1, n2 and n4, the result is n2, n3, n4.
  auto add = [&](std::string node) {
    if (!node.empty() && node != self && std::ranges::find(out, node) == out.end()) out.push_back(std::move(node));
  };
  if (auto on = ext_text(record, kDeployedOnExt)) add(std::move(*on));
  if (auto keeper = ext_text(record, core::registry::kBundleKeeperExt)) add(std::move(*keeper));
  auto placed = co_await host.registry->placement_nodes(module);
  if (placed) {
    // The keeper is worked out before the loop, which moves the names out of placed.
    if (auto keeper = copy_keeper(host, module, *placed)) add(std::move(*keeper));
    for (auto& node : *placed) add(std::move(node));
  }
  co_return out;
}

boost::asio::awaitable<ReconcileResult<void>> fetch_bundle(std::shared_ptr<HostRuntime> host, std::string checksum,
                                                           std::vector<std::string> holders) {
  if (!host->bundle_client) co_return std::unexpected(ReconcileError::client_not_configured());
  // The nodes that should hold it first (a follower need not be connected to them yet),
  // then whoever is connected.
  std::optional<std::vector<std::string>> peers;
  // With no holders, peers stays unset rather than becoming an empty list, which leaves the choice
  // to the bundle client. Holders n2, n3 and connected peers n3, n7 give n2, n3, n7.
  if (!holders.empty()) {
    peers = std::move(holders);
    for (auto& node : host->bundle_client->connected_peers()) {
      if (std::ranges::find(*peers, node) == peers->end()) peers->push_back(std::move(node));
    }
  }
  auto fetched = co_await host->bundle_client->fetch_bundle_from_peers(std::move(checksum), std::move(peers));
  if (!fetched) co_return std::unexpected(ReconcileError::fetch_failed(fetched.error().to_string()));
  co_return ReconcileResult<void>{};
}

boost::asio::awaitable<ReconcileResult<void>> load_reconciled_module(std::shared_ptr<HostRuntime> host,
                                                                     core::ModuleId module, fs::path bundle_path) {
  const auto shown = module.to_string();
  if (host->blocking_pool == nullptr) {
    co_return std::unexpected(load_failed("Failed to detect runtime type: no blocking pool"));
  }
  auto detected = co_await detect_runtime_type_async(*host->blocking_pool, bundle_path);
  if (!detected) {
    co_return std::unexpected(
        load_failed(fmt::format("Failed to detect runtime type: {}", detected.error().to_string())));
  }
  const auto runtime = detected->first;
  KYR_LOG_INFO(kTarget, "Detected runtime type for module",
               {{"module", shown}, {"runtime_type", core::runtime_type_name(runtime)}});

  // As deployment does: checksums always, the signature when the host requires one.
  auto trust = security_trust_store_or_in_memory(*host);
  if (!trust) co_return std::unexpected(load_failed(trust.error().to_string()));
  LoadOptions options;
  options.require_signatures = host->config().require_signatures;
  auto loaded_result = co_await load_module_from_bundle(*host->blocking_pool, bundle_path,
                                                        std::move(detected->second), runtime, options, **trust);
  if (!loaded_result) co_return std::unexpected(load_failed(loaded_result.error().to_string()));
  auto loaded = std::make_shared<LoadedModule>(std::move(*loaded_result));
  // No bundle runs under another module's id, and so with its capabilities.
  if (loaded->module_id.name != module.name || loaded->module_id.version != module.version) {
    co_return std::unexpected(load_failed(fmt::format("bundle holds {}@{}, not {}", loaded->module_id.name,
                                                      loaded->module_id.version, shown)));
  }

  std::shared_ptr<core::runtime::RuntimeProvider> provider;
  // Each case must set provider or return, since it is dereferenced after the switch; a new
  // runtime type needs a case here. Gate errors go back with their own kind, while a null native
  // runtime becomes ModuleLoadFailed.
  switch (runtime) {
    case core::RuntimeType::Wasm:
      if (auto gate = require_wasm_provider(host->wasm_provider); !gate) co_return std::unexpected(gate.error());
      provider = host->wasm_provider;
      break;
    case core::RuntimeType::Native:
      KYR_LOG_DEBUG(kTarget, "Loading module artifact",
                    {{"module", shown}, {"artifact", loaded->artifact_path}, {"runtime_type", "Native"}});
      provider = host->native_runtime;
      if (!provider) co_return std::unexpected(load_failed("Native runtime not available in this configuration"));
      break;
    case core::RuntimeType::Process:
      KYR_LOG_DEBUG(kTarget, "Loading module artifact",
                    {{"module", shown}, {"artifact", loaded->artifact_path}, {"runtime_type", "Process"}});
      if (auto gate = require_process_provider(host->process_provider); !gate) {
        co_return std::unexpected(gate.error());
      }
      provider = host->process_provider;
      break;
  }
  auto started = co_await start_loaded_module(*host, *provider, std::move(loaded), module);
  if (!started) {
    const auto& e = started.error();
    // The prefix tells a failure in on_ready from other start failures, whose text is passed on as
    // it is.
    co_return std::unexpected(load_failed(e.on_ready ? fmt::format("on_ready failed: {}", e.text) : e.text));
  }
  co_return ReconcileResult<void>{};
}

// The arguments are taken by value so that they live in the coroutine frame across its
// suspensions. A null running set counts as nothing running, and null locks skip the locking.
boost::asio::awaitable<ReconcileResult<ReconcileAction>> reconcile_module(std::shared_ptr<HostRuntime> host,
                                                                          core::ModuleId module, RunningSet running,
                                                                          std::shared_ptr<ChecksumLocks> locks) {
  const auto shown = module.to_string();
  KYR_LOG_DEBUG(kTarget, "Starting module reconciliation", {{"module", shown}});
  auto record = co_await host->registry->get_module(module);
  if (!record) co_return std::unexpected(ReconcileError::registry(record.error().to_string()));
  if (!*record) co_return std::unexpected(ReconcileError::module_not_found(shown));
  const bool is_running = running && running->contains(module);
  // A module built into the host (the system module) has no bundle and is served by
  // whichever host registered it; there is nothing to load here.
  if (module.instance == sys::kBuiltinModuleInstance) co_return ReconcileAction::NoActionNeeded;
  // Deployed from a directory: no bundle to keep or load from. The directory's reload
  // owns it, running or not (a failed load leaves it registered), so like the built-in
  // module it is no work of this loop.
  if (!(*record)->bundle_checksum) co_return ReconcileAction::NoActionNeeded;
  const std::string checksum = *(*record)->bundle_checksum;
  auto cache = host->bundle_cache;
  if (!cache) co_return std::unexpected(ReconcileError::cache_not_configured());

  // Held until the coroutine returns, on error paths too. Of two passes on modules that share a
  // checksum, the second waits and can then find the bundle the first one fetched.
  std::optional<core::AsyncMutex<>::Guard> held;
  if (locks) held.emplace(co_await locks->lock(checksum));

  auto present = co_await cache->has(checksum);
  if (!present) co_return std::unexpected(ReconcileError::cache(present.error().to_string()));
  auto action = ReconcileAction::NoActionNeeded;
  if (*present) {
    auto intact = co_await cache->verify(checksum);
    // An error means the check itself could not be done, so the bundle is left in place; only a
    // completed check that answers false leads to removal.
    if (!intact) {
      co_return std::unexpected(
          ReconcileError::verification_failed(fmt::format("Verification failed: {}", intact.error().to_string())));
    }
    if (*intact) {
      KYR_LOG_DEBUG(kTarget, "Bundle verified OK", {{"module", shown}});
    } else {
      KYR_LOG_WARN(kTarget, "Bundle corrupted, re-fetching", {{"module", shown}, {"checksum", checksum}});
      // The damaged copy goes before the fetch. If the fetch then fails, the cache is left without
      // the bundle and a later pass takes the missing-bundle branch.
      if (auto removed = co_await cache->remove(checksum); !removed) {
        co_return std::unexpected(ReconcileError::cache(removed.error().to_string()));
      }
      auto holders = co_await likely_holders(*host, module, **record);
      if (auto fetched = co_await fetch_bundle(host, checksum, std::move(holders)); !fetched) {
        co_return std::unexpected(fetched.error());
      }
      KYR_LOG_INFO(kTarget, "Corrupted bundle replaced", {{"module", shown}});
      // BundleVerified therefore reports a replaced bundle; one that was already intact leaves
      // NoActionNeeded.
      action = ReconcileAction::BundleVerified;
    }
  } else {
    KYR_LOG_INFO(kTarget, "Bundle missing, fetching from peers", {{"module", shown}, {"checksum", checksum}});
    auto holders = co_await likely_holders(*host, module, **record);
    if (auto fetched = co_await fetch_bundle(host, checksum, std::move(holders)); !fetched) {
      co_return std::unexpected(fetched.error());
    }
    KYR_LOG_INFO(kTarget, "Bundle fetched successfully", {{"module", shown}});
    action = ReconcileAction::BundleFetched;
  }
  // For a running module the cache work is the whole result. Otherwise the load decides it: a
  // module whose bundle was fetched and which then started reports ModuleLoaded, not
  // BundleFetched.
  if (is_running) co_return action;

  KYR_LOG_INFO(kTarget, "Module not running, loading", {{"module", shown}});
  auto path = co_await cache->get(checksum);
  if (!path) co_return std::unexpected(ReconcileError::cache(path.error().to_string()));
  if (!*path) co_return std::unexpected(ReconcileError::bundle_not_found(checksum));
  if (auto loaded = co_await load_reconciled_module(host, module, **path); !loaded) {
    // Still registered and not running: status reports show why.
    const auto& e = loaded.error();
    // Records the bare detail where there is one, without the "Module load failed: " prefix;
    // errors with an empty detail fall back to their fixed text. Fetch and cache errors return
    // earlier and are not recorded here.
    host->module_failures->start_failed(module, e.detail().empty() ? e.to_string() : e.detail());
    co_return std::unexpected(loaded.error());
  }
  host->module_failures->started(module);
  KYR_LOG_INFO(kTarget, "Module loaded successfully", {{"module", shown}});
  co_return ReconcileAction::ModuleLoaded;
}

}  // namespace kyr::host
