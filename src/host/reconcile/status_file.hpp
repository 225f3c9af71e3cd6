#pragma once
// The node status file that test frameworks and operators read from outside: node id,
// uptime, Raft role and the registered modules with their state, as pretty JSON,
// replaced whole on every write.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kyr::host {

class HostRuntime;

// `now` is the wall clock at the call; uptime counts from `started_at`. The error is a
// display text; nothing is written when the module list cannot be read.
boost::asio::awaitable<std::expected<void, std::string>> write_status_snapshot(
    std::shared_ptr<HostRuntime> host, std::filesystem::path path, std::chrono::system_clock::time_point started_at,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kyr::host
