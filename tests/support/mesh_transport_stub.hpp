#pragma once
// A MeshTransport with no network under it, for fakes that answer send_mesh_message
// themselves: every other operation reports that no peer can be reached.
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::test {

class MeshTransportStub : public core::mesh::MeshTransport {
 public:
  using TransportError = core::mesh::TransportError;
  template <class T>
  using Result = core::mesh::TransportResult<T>;

  boost::asio::awaitable<Result<void>> start_transport() override { co_return Result<void>{}; }
  boost::asio::awaitable<Result<void>> shutdown_transport() override { co_return Result<void>{}; }
  [[nodiscard]] bool is_running() const override { return false; }
  [[nodiscard]] core::mesh::Endpoint local_addr() const override { return {}; }
  boost::asio::awaitable<Result<void>> connect_peer(std::string node_id, core::mesh::Endpoint) override {
    co_return std::unexpected(TransportError::peer_not_found(std::move(node_id)));
  }
  [[nodiscard]] bool is_connected(const std::string&) const override { return false; }
  [[nodiscard]] std::size_t connection_count() const override { return 0; }
  boost::asio::awaitable<Result<core::mesh::AppendEntriesResponse>> send_append_entries(
      std::string target, core::mesh::AppendEntriesRequest, std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::peer_not_found(std::move(target)));
  }
  boost::asio::awaitable<Result<core::mesh::VoteResponse>> send_vote(std::string target, core::mesh::VoteRequest,
                                                                     std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::peer_not_found(std::move(target)));
  }
  boost::asio::awaitable<bool> set_peer_blocked(std::string, bool) override { co_return false; }
  [[nodiscard]] bool is_peer_blocked(const std::string&) const override { return false; }
  boost::asio::awaitable<Result<core::mesh::InstallSnapshotResponse>> send_install_snapshot(
      std::string target, core::mesh::InstallSnapshotRequest, std::chrono::milliseconds) override {
    co_return std::unexpected(TransportError::peer_not_found(std::move(target)));
  }
  boost::asio::awaitable<Result<core::mesh::MeshMessage>> send_mesh_message(
      std::string target, core::mesh::MeshMessage, std::optional<std::chrono::milliseconds> = std::nullopt) override {
    co_return std::unexpected(TransportError::peer_not_found(std::move(target)));
  }
  boost::asio::awaitable<std::optional<core::mesh::Endpoint>> peer_address(std::string) override {
    co_return std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> connected_peers() const override { return {}; }
};

}  // namespace kyr::test
