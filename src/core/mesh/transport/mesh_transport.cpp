/*
 * Supplies MeshTransport's default way to start a Raft request, built on the three typed send
 * methods, and the answers to bundle requests, taken from the handler slots.
 */
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core::mesh {

boost::asio::awaitable<TransportResult<RaftReplyReceiver>> MeshTransport::start_raft_request(
    std::string target, RaftRequest request, std::chrono::milliseconds timeout) {
  auto [tx, rx] = oneshot_channel<TransportResult<RaftReply>>();
  TransportResult<RaftReply> reply;
  if (auto* append = std::get_if<AppendEntriesRequest>(&request)) {
    auto r = co_await send_append_entries(std::move(target), std::move(*append), timeout);
    reply = r ? TransportResult<RaftReply>(*r) : std::unexpected(r.error());
  } else if (auto* vote = std::get_if<VoteRequest>(&request)) {
    auto r = co_await send_vote(std::move(target), std::move(*vote), timeout);
    reply = r ? TransportResult<RaftReply>(*r) : std::unexpected(r.error());
  } else {
    // Only the third alternative remains here; another type added to RaftRequest would make
    // std::get throw until it gets its own branch.
    auto r = co_await send_install_snapshot(std::move(target), std::get<InstallSnapshotRequest>(std::move(request)),
                                            timeout);
    reply = r ? TransportResult<RaftReply>(*r) : std::unexpected(r.error());
  }
  (void)std::move(tx).send(std::move(reply));
  // The reply was sent before this point, so the receiver does not wait for the network. A failed
  // exchange is reported through the receiver, while the outer result is a success.
  co_return std::move(rx);
}

boost::asio::awaitable<bool> MeshTransport::answer_bundle_has(std::string checksum) const {
  // The local shared_ptr keeps the handler alive across the await, even if the slot is replaced
  // meanwhile.
  const auto handler = bundle_has_handler();
  if (!handler) co_return false;
  auto requester = checksum;
  co_return co_await (*handler)(std::move(checksum), std::move(requester));
}

boost::asio::awaitable<BundleFetchResponse> MeshTransport::answer_bundle_fetch(std::string checksum) const {
  const auto handler = bundle_fetch_handler();
  if (!handler) co_return BundleFetchResponse{};
  // Copied before the call because checksum itself is moved into the first argument.
  auto requester = checksum;
  co_return co_await (*handler)(std::move(checksum), std::move(requester));
}

}  // namespace kyr::core::mesh
