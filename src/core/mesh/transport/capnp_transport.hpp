#pragma once
// The node's mesh transport, as far as bundle traffic needs it: the two bundle handler
// slots, the connected-peer list and request/reply messaging to one peer.
//
// A slot holds at most one handler; storing replaces it atomically, and a request that
// has already taken the handler out of a slot finishes with that one.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

// A fetch answer: the whole bundle, or nothing.
struct BundleFetchResponse {
  std::vector<std::uint8_t> data;
  bool found = false;  // exactly when `data` holds the bundle
  std::string checksum;  // the request's, echoed
};

// Called with (checksum, requester); may be called concurrently and any number of times.
using BundleFetchHandler = std::function<boost::asio::awaitable<BundleFetchResponse>(std::string, std::string)>;
using BundleHasHandler = std::function<boost::asio::awaitable<bool>(std::string, std::string)>;

// The messages of bundle traffic as one peer sends them to another.
struct BundleFetchRequestMessage {
  std::string checksum;
  std::string request_id;
};
struct BundleFetchReplyMessage {
  std::vector<std::uint8_t> data;
  bool found = false;
  std::string checksum;
};
// What the transport sends back when it could not handle a request.
struct ErrorReplyMessage {
  std::string message;
  std::string detail;
};
// Any message of a kind bundle traffic does not use.
struct OtherMessage {
  std::uint8_t kind = 0;
};
using MeshMessage = std::variant<BundleFetchRequestMessage, BundleFetchReplyMessage, ErrorReplyMessage, OtherMessage>;

class CapnpTransport {
 public:
  virtual ~CapnpTransport() = default;

  void set_bundle_fetch_handler(std::shared_ptr<const BundleFetchHandler> handler) {
    fetch_handler_.store(std::move(handler));
  }
  void set_bundle_has_handler(std::shared_ptr<const BundleHasHandler> handler) {
    has_handler_.store(std::move(handler));
  }
  [[nodiscard]] std::shared_ptr<const BundleFetchHandler> bundle_fetch_handler() const { return fetch_handler_.load(); }
  [[nodiscard]] std::shared_ptr<const BundleHasHandler> bundle_has_handler() const { return has_handler_.load(); }

  // What an arriving has request gets: the installed handler's answer (the checksum
  // is passed as both arguments), false without one.
  boost::asio::awaitable<bool> answer_bundle_has(std::string checksum) const;
  // Likewise for a fetch; without a handler: not found, empty data, empty text.
  boost::asio::awaitable<BundleFetchResponse> answer_bundle_fetch(std::string checksum) const;

  // Node ids of the peers connected now, each once, in no defined order.
  [[nodiscard]] virtual std::vector<std::string> connected_peers() const = 0;
  // Sends `message` to `target` and returns its reply. Applies no time limit of its own;
  // a caller that stops waiting cancels the exchange.
  virtual boost::asio::awaitable<TransportResult<MeshMessage>> send_mesh_message(std::string target,
                                                                                 MeshMessage message) = 0;

 private:
  std::atomic<std::shared_ptr<const BundleFetchHandler>> fetch_handler_;
  std::atomic<std::shared_ptr<const BundleHasHandler>> has_handler_;
};

}  // namespace kyr::core::mesh
