#pragma once
// Where a module just registered runs, as the registry placed it, and the wait for its
// bundle to reach a second node: a registration is acknowledged only once the death of
// one node cannot lose the module's bundle with it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/registry/module_registry.hpp"
#include "core/types/module_id.hpp"

namespace kyr::host {

class BundleClient;

struct RegisteredPlacement {
  bool here = true;                 // this node is among the module's nodes
  std::vector<std::string> nodes;   // where it runs; empty where placement is not kept
  std::vector<std::string> copies;  // the other nodes that are to hold its bundle
};

// What the registry holds for `id` now; a registry that keeps no placement runs
// everything here.
boost::asio::awaitable<RegisteredPlacement> registered_placement(core::registry::ModuleRegistry& registry,
                                                                 const std::string& node_id, const core::ModuleId& id);

// How long a registration waits for the copy of its bundle: within the 30 s an operator's
// client waits for an answer.
inline constexpr std::chrono::seconds kBundleCopyWait{20};

// Returns once one of `placement.copies` holds the bundle (at once when there is none to
// ask); past `limit`, or without a client to ask with, the text saying so.
boost::asio::awaitable<std::expected<void, std::string>> await_bundle_copy(std::shared_ptr<BundleClient> client,
                                                           const RegisteredPlacement& placement,
                                                           const core::ModuleId& id, std::string checksum,
                                                           std::chrono::milliseconds limit = kBundleCopyWait);

}  // namespace kyr::host
