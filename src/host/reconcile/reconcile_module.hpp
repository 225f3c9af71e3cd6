#pragma once
// One module brought to its wanted state: its bundle in the cache and intact (fetched
// from peers when missing, replaced when damaged), and the module running.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/registry/module_registry.hpp"
#include "core/types/module_id.hpp"
#include "host/reconcile/reconcile_records.hpp"
#include "host/reconcile/runtime_gates.hpp"

namespace kyr::host {

class HostRuntime;

inline constexpr std::string_view kReconcileModuleTarget = "kyr_host::reconciliation::module";

// The modules that run on this node, across the three runtimes, collected once per cycle.
using RunningSet = std::shared_ptr<const std::unordered_set<core::ModuleId>>;

// One lock per bundle checksum: passes on one bundle run one after another, so none
// loads a file that another is deleting or replacing.
class ChecksumLocks {
 public:
  boost::asio::awaitable<core::AsyncMutex<>::Guard> lock(const std::string& checksum);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<core::AsyncMutex<>>> locks_;
};

boost::asio::awaitable<ReconcileResult<ReconcileAction>> reconcile_module(std::shared_ptr<HostRuntime> host,
                                                                          core::ModuleId module, RunningSet running,
                                                                          std::shared_ptr<ChecksumLocks> locks);

// The node that keeps a copy of a module's bundle beside the nodes it is placed on: the
// first of the module's rendezvous ranking over the active nodes that does not run it.
// It follows the deaths: when it or a placement fails, the ranking names the next, which
// fetches the bundle while a holder lives. Empty without a cluster's registry.
std::optional<std::string> copy_keeper(const HostRuntime& host, const core::ModuleId& module,
                                       const std::vector<std::string>& placed);

// The bundle is in the cache afterwards.
// The peers that should hold a module's bundle: the node that registered it, the ones
// that keep its copy and its placements; this node left out.
boost::asio::awaitable<std::vector<std::string>> likely_holders(const HostRuntime& host, const core::ModuleId& module,
                                                                const core::registry::ModuleMetadata& record);
boost::asio::awaitable<ReconcileResult<void>> fetch_bundle(std::shared_ptr<HostRuntime> host, std::string checksum,
                                                           std::vector<std::string> holders = {});

// Verifies the cached bundle through the bundle loader (signature required as the host
// configures it), checks that it holds the module's name and version, and starts it in
// its runtime under `module`.
boost::asio::awaitable<ReconcileResult<void>> load_reconciled_module(std::shared_ptr<HostRuntime> host,
                                                                     core::ModuleId module,
                                                                     std::filesystem::path bundle_path);

}  // namespace kyr::host
