#pragma once
// The host's start-up: turns the effective configuration into a running host, in a fixed
// order, and returns the shared host object.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/blocking_pool.hpp"
#include "core/errors/core_error.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "host/host_config.hpp"
#include "host/host_error.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

using MeshRouterFactory = std::function<boost::asio::awaitable<core::Result<std::shared_ptr<core::message_bus::MeshRouter>>>(
    std::shared_ptr<core::mesh::RuntimeMesh> node)>;

struct StartupOptions {
  // Builds the cluster of a mesh node. Empty: this build runs standalone only; a host
  // configured with seeds then fails "Failed to create mesh node: {}".
  core::mesh::MeshClusterFactory mesh_factory;
  // The host's router over the node; empty: a router that routes nothing.
  MeshRouterFactory router_factory;
  // File and database work; without one start-up uses a pool of its own.
  core::BlockingPool* blocking_pool = nullptr;
};

// Fails with the first step that cannot be done; everything made so far is released.
[[nodiscard]] boost::asio::awaitable<HostResult<std::shared_ptr<HostRuntime>>> initialize_runtime(
    std::optional<HostConfig> config = std::nullopt, StartupOptions options = {});

}  // namespace kyr::host
