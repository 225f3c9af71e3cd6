#pragma once
// An in-process mesh transport whose peers answer from a table.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/mesh/transport/mesh_transport.hpp"
#include "support/mesh_transport_stub.hpp"

namespace kyr::host::cache_test {

using core::mesh::MeshMessage;
using core::mesh::TransportResult;

// How one peer answers a fetch request.
using PeerAnswer = std::function<boost::asio::awaitable<TransportResult<MeshMessage>>(MeshMessage)>;

struct SentRequest {
  std::string peer;
  std::string checksum;
  std::string request_id;
};

class FakeMeshTransport final : public kyr::test::MeshTransportStub {
 public:
  void add_peer(std::string id, PeerAnswer answer, bool connected = true) {
    std::lock_guard lock(mutex_);
    answers_[id] = std::move(answer);
    if (connected) connected_.push_back(std::move(id));
  }

  std::vector<std::string> connected_peers() const override {
    std::lock_guard lock(mutex_);
    return connected_;
  }

  boost::asio::awaitable<TransportResult<MeshMessage>> send_mesh_message(
      std::string target, MeshMessage message, std::optional<std::chrono::milliseconds> = std::nullopt) override {
    PeerAnswer answer;
    {
      std::lock_guard lock(mutex_);
      if (const auto* req = std::get_if<core::mesh::BundleFetch>(&message)) {
        sent_.push_back({target, req->checksum, req->request_id});
      }
      auto it = answers_.find(target);
      if (it == answers_.end()) co_return std::unexpected(core::mesh::TransportError::peer_not_found(target));
      answer = it->second;
    }
    co_return co_await answer(std::move(message));
  }

  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PeerAnswer> answers_;
  std::vector<std::string> connected_;
  std::vector<SentRequest> sent_;
};

// The peer kinds of the tests. The lambdas only hand their state to a coroutine by value.
inline boost::asio::awaitable<TransportResult<MeshMessage>> fake_reply(TransportResult<MeshMessage> reply) {
  co_return reply;
}
inline PeerAnswer answer_with(MeshMessage reply) {
  return [reply](MeshMessage) { return fake_reply(reply); };
}
inline PeerAnswer answer_bytes(std::vector<std::uint8_t> data) {
  return answer_with(core::mesh::BundleFetchResult{"x", std::move(data)});
}
inline PeerAnswer answer_transport_error() {
  return [](MeshMessage) { return fake_reply(std::unexpected(core::mesh::TransportError::connection_failed("refused"))); };
}
// Never answers; only a caller that gives up ends the wait.
inline boost::asio::awaitable<TransportResult<MeshMessage>> fake_silence() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return std::unexpected(core::mesh::TransportError::timeout());
}
inline PeerAnswer answer_silence() {
  return [](MeshMessage) { return fake_silence(); };
}
// Answers as another node's transport does, through its installed handlers.
inline boost::asio::awaitable<TransportResult<MeshMessage>> fake_serve(std::shared_ptr<core::mesh::MeshTransport> node,
                                                                       MeshMessage message) {
  auto request = std::get<core::mesh::BundleFetch>(message);
  auto response = co_await node->answer_bundle_fetch(std::move(request.checksum));
  core::mesh::BundleFetchResult result{std::move(request.request_id), std::nullopt};
  if (response.found) result.content = std::move(response.data);
  co_return result;
}
inline PeerAnswer answer_from(std::shared_ptr<core::mesh::MeshTransport> node) {
  return [node](MeshMessage message) { return fake_serve(node, std::move(message)); };
}

}  // namespace kyr::host::cache_test
