/*
 * Fetches a bundle by checksum, and asks which peers hold one. A fetch tries the cache first, then
 * walks the shuffled peers one at a time until one delivers bytes whose BLAKE3 digest matches;
 * those go into the cache, and the caller gets the path of the stored file. A peer's failure only
 * moves the loop on, while a cache failure ends the fetch. Both operations send through the same
 * helper, which limits each exchange separately, so the total wait grows with the number of peers.
 */
#include "host/bundle_rpc/bundle_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "core/async/race.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/security/blake3.hpp"
#include "host/bundle_rpc/bundle_metrics.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kTarget = "kyr_host::bundle_rpc::client";

using core::mesh::MeshMessage;
using core::mesh::TransportError;
using core::mesh::TransportResult;

// One generator for each thread, seeded on first use, so concurrent fetches can shuffle without a
// lock.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// The transport's exchange, or Timeout once `limit` has passed (the exchange is then
// cancelled).
boost::asio::awaitable<TransportResult<MeshMessage>> send_with_limit(
    std::shared_ptr<core::mesh::MeshTransport> transport, std::string peer, MeshMessage request,
    std::chrono::nanoseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto exchange = transport->send_mesh_message(std::move(peer), std::move(request));
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await core::race(std::move(exchange), std::move(expiry));
  // The index follows the argument order of `race`: 0 is the exchange, 1 the timer.
  if (outcome.index() == 1) co_return std::unexpected(TransportError::timeout());
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

std::shared_ptr<BundleClient> BundleClient::create(std::string node_id,
                                                   std::shared_ptr<core::mesh::MeshTransport> transport,
                                                   std::shared_ptr<BundleCache> cache, BundleClientOptions options) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<BundleClient>(
      new BundleClient(std::move(node_id), std::move(transport), std::move(cache), options));
}

boost::asio::awaitable<BundleRpcResult<std::filesystem::path>> BundleClient::fetch_bundle_from_peers(
    std::string checksum, std::optional<std::vector<std::string>> peers) const {
  // Also rejects a malformed checksum before any peer is asked, since the cache answers
  // InvalidChecksum for it.
  auto cached = co_await cache_->get(checksum);
  if (!cached) co_return std::unexpected(BundleRpcError::cache(cached.error()));
  if (*cached) {
    KYR_LOG_DEBUG(kTarget, "Bundle found in local cache", {{"checksum", checksum}});
    bundle_metrics::count_cache_hit(node_id_);
    co_return std::move(**cached);
  }
  bundle_metrics::count_cache_miss(node_id_);

  // An empty list passed by the caller is not replaced by the connected peers: it ends in
  // no_peers_available. Only an absent list falls back to them.
  auto order = peers ? std::move(*peers) : transport_->connected_peers();
  if (order.empty()) co_return std::unexpected(BundleRpcError::no_peers_available());
  std::shuffle(order.begin(), order.end(), thread_rng());

  std::optional<BundleRpcError> last;
  std::uint64_t attempt = 0;
  for (const auto& peer : order) {
    ++attempt;
    MeshMessage request{core::mesh::BundleFetch{checksum, core::Uuid::new_v4().to_string()}};
    auto reply = co_await send_with_limit(transport_, peer, std::move(request), options_.request_timeout);

    // After the branches below exactly one of `failure` and `bundle` is set. `bundle` points into
    // `reply`, so it is valid only within this pass and until the content is moved out.
    std::optional<BundleRpcError> failure;
    bool not_found = false;
    const std::vector<std::uint8_t>* bundle = nullptr;
    if (!reply) {
      failure = BundleRpcError::transport(reply.error());
    } else if (auto* fetched = std::get_if<core::mesh::BundleFetchResult>(&*reply)) {
      // Empty content counts as not having the bundle, the same as absent content.
      if (!fetched->content || fetched->content->empty()) {
        failure = BundleRpcError::rpc("Bundle not found on peer");
        // Only lowers the log level further down; the error is still kept as the last one.
        not_found = true;
      } else if (fetched->content->size() > options_.max_bundle_bytes) {
        // A bundle of exactly the limit passes; with the default, 104857601 bytes is the first
        // size refused. Checking here spares hashing an oversized reply.
        failure = BundleRpcError::transport(TransportError::message_too_large(fetched->content->size()));
      } else {
        bundle = &*fetched->content;
      }
    } else if (auto* error = std::get_if<core::mesh::RemoteError>(&*reply)) {
      failure = BundleRpcError::rpc(error->message);
    } else {
      failure = BundleRpcError::rpc("Unexpected response type");
    }

    if (bundle != nullptr) {
      auto computed = core::security::blake3_hex(*bundle);
      if (computed != checksum) {
        // One bad peer must not stop the others from serving the right bytes.
        KYR_LOG_ERROR(kTarget, "Checksum mismatch - bundle corrupted",
                      {{"node_id", peer}, {"expected", checksum}, {"computed", computed}});
        last = BundleRpcError::checksum_mismatch(checksum, std::move(computed));
        continue;
      }
      // Read before the content is moved out below, after which `bundle` no longer sees the data.
      const auto size = bundle->size();
      KYR_LOG_INFO(kTarget, "Successfully fetched bundle from peer",
                   {{"checksum", checksum}, {"node_id", peer}, {"size", size}, {"attempt", attempt}});
      bundle_metrics::add_fetch_bytes("received", node_id_, size);
      auto data = std::make_shared<const std::vector<std::uint8_t>>(
          std::move(*std::get<core::mesh::BundleFetchResult>(*reply).content));
      auto stored = co_await cache_->store(checksum, std::move(data));
      // No further peer is tried: the bytes were right, and another copy would go to the same
      // cache.
      if (!stored) co_return std::unexpected(BundleRpcError::cache(stored.error()));
      co_return std::move(*stored);
    }

    // A peer without the bundle is no fault: most peers hold only some bundles.
    if (!not_found) {
      KYR_LOG_WARN(kTarget, "Failed to fetch from peer, trying next",
                   {{"node_id", peer}, {"checksum", checksum}, {"error", failure->to_string()}, {"attempt", attempt}});
    } else {
      KYR_LOG_DEBUG(kTarget, "Failed to fetch from peer, trying next",
                    {{"node_id", peer}, {"checksum", checksum}, {"error", failure->to_string()}, {"attempt", attempt}});
    }
    // Overwrites the earlier error: if the first peer times out and the second lacks the bundle,
    // the caller sees only "Bundle not found on peer".
    last = std::move(failure);
  }
  co_return std::unexpected(last ? std::move(*last) : BundleRpcError::all_peers_failed());
}

// Peers are asked in turn, so three silent peers at the default 30 s hold the caller for about 90
// s. The result keeps the order of `peers`.
boost::asio::awaitable<std::vector<std::string>> BundleClient::peers_holding(std::string checksum,
                                                                           std::vector<std::string> peers) const {
  std::vector<std::string> holding;
  for (auto& peer : peers) {
    MeshMessage request{core::mesh::BundleHas{checksum, core::Uuid::new_v4().to_string()}};
    auto reply = co_await send_with_limit(transport_, peer, std::move(request), options_.request_timeout);
    if (!reply) {
      KYR_LOG_DEBUG(kTarget, "Peer did not say whether it holds the bundle",
                    {{"node_id", peer}, {"checksum", checksum}, {"error", reply.error().to_string()}});
      continue;
    }
    // A reply of another kind, such as a remote error, counts as not holding the bundle and is not
    // logged.
    if (auto* answer = std::get_if<core::mesh::BundleHasResult>(&*reply); answer && answer->has) {
      holding.push_back(std::move(peer));
    }
  }
  co_return holding;
}

}  // namespace kyr::host
