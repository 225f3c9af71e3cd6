#pragma once
// What a restart leaves of the run before it: the event subscriptions this node's
// modules held (each module subscribes again as it loads), and the local stores of
// module versions no longer registered anywhere.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>

namespace kyr::host {

class HostRuntime;

// Unregisters every subscription the registry records for this node. Run before any
// module of this start loads or any client can subscribe. Logs one line with the count;
// a failed removal is a warning and the rest go on.
boost::asio::awaitable<void> forget_node_subscriptions(std::shared_ptr<HostRuntime> host);

// Removes the stores under `local_dir` of every module version the registry no longer
// holds, with one info line naming them. Only on a host whose registry outlives it (a
// mesh node): a registry that starts empty would take every store for a dead one.
boost::asio::awaitable<void> collect_unregistered_local_stores(std::shared_ptr<HostRuntime> host,
                                                               std::filesystem::path local_dir);

}  // namespace kyr::host
