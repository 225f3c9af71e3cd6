#pragma once
// The host's start-up: turns the effective configuration into a running host, in a fixed
// order, and returns the shared host object.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/blocking_pool.hpp"
#include "core/errors/core_error.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "core/runtime/wasm/wasm_host_services.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "core/services/scoped_kv.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"
#include "host/host_error.hpp"
#include "host/host_runtime.hpp"
#include "host/reconcile/reconcile_records.hpp"

namespace kyr::host {

using MeshRouterFactory = std::function<boost::asio::awaitable<core::Result<std::shared_ptr<core::message_bus::MeshRouter>>>(
    std::shared_ptr<core::mesh::RuntimeMesh> node)>;

// Makes the WebAssembly provider; the default is the provider's own create.
using WasmProviderFactory = std::function<boost::asio::awaitable<core::Result<std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider>>>(
    core::runtime::wasm::WasmSecurityConfig config, std::shared_ptr<core::runtime::wasm::WasmHostServices> services,
    std::shared_ptr<core::message_bus::MessageBus> message_bus, std::shared_ptr<core::EventBusService> event_bus,
    core::services::ScopedKvFactory kv_factory)>;

struct StartupOptions {
  // Builds the cluster of a mesh node. Empty: this build runs standalone only; a host
  // configured with seeds then fails "Failed to create mesh node: {}".
  core::mesh::MeshClusterFactory mesh_factory;
  // The host's router over the node; empty: a router that routes nothing.
  MeshRouterFactory router_factory;
  // File and database work (the bundle cache, bundle unpacking); without one the host
  // has no bundle cache. The pool must outlive the host.
  core::BlockingPool* blocking_pool = nullptr;
  // The environment start-up reads (HOME, KYR_MODULE_CONFIG_OVERRIDES); the process's
  // own when unset.
  std::optional<Environment> environment;
  // Empty: WasmRuntimeProvider::create.
  WasmProviderFactory wasm_factory;
  // How long a mesh node may take to see a leader (or join) before start-up gives up.
  std::chrono::steady_clock::duration leader_wait = std::chrono::seconds(30);
  // The reconciliation loop's clocks and periods; its totals are the host's own.
  ReconcileSettings reconcile;
};

// Fails with the first step that cannot be done; everything made so far is released.
[[nodiscard]] boost::asio::awaitable<HostResult<std::shared_ptr<HostRuntime>>> initialize_runtime(
    std::optional<HostConfig> config = std::nullopt, StartupOptions options = {});

}  // namespace kyr::host
