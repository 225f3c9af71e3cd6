/*
 * Implements the claim and expiry of exactly-once markers over a local key/value store and over
 * replicated commands. A claim is a compare-and-swap that expects no value, so of several callers
 * with the same key one gets true and the others false. Expiry is a separate second write that
 * stores the marker again with a time to live. The replicated variant checks the key length,
 * submits a command and translates the reply; the local one returns the store's result as it is.
 */
#include "core/events/exactly_once_markers.hpp"

#include <fmt/format.h>

#include <array>

namespace kyr::core {
namespace {

// The content is never read back here: a claim depends on whether the key exists, not on what it
// holds.
constexpr std::array<std::uint8_t, 1> kMarkerValue{'1'};

std::vector<std::uint8_t> marker_value() { return {kMarkerValue.begin(), kMarkerValue.end()}; }

Result<void> check_key(const std::string& key) {
  // The limit is inclusive and counts bytes, not characters: 1024 pass, 1025 are refused.
  if (key.size() > kMaxReplicatedMarkerKeyBytes) {
    return std::unexpected(CoreError::runtime(
        fmt::format("Exactly-once key of {} bytes exceeds {} bytes", key.size(), kMaxReplicatedMarkerKeyBytes)));
  }
  return {};
}

// The submission's failure or the state machine's refusal, as the bus reports it.
CoreError submit_failure(std::string_view what, std::string text) {
  return CoreError::runtime(fmt::format("Exactly-once marker {} failed: {}", what, std::move(text)));
}

}  // namespace

boost::asio::awaitable<Result<bool>> KvStoreMarkers::claim(std::string key) {
  co_return co_await store_->compare_and_swap(key, std::nullopt, marker_value());
}

boost::asio::awaitable<Result<void>> KvStoreMarkers::expire_after(std::string key, std::uint64_t ttl_seconds) {
  // The span refers to a constant with static storage, so it stays valid while the coroutine is
  // suspended.
  const std::span<const std::uint8_t> value(kMarkerValue);
  co_return co_await store_->set_with_ttl(key, value, ttl_seconds);
}

RaftMarkers::RaftMarkers(std::shared_ptr<mesh::registry::CommandSubmitter> submitter, WallClock wall_clock)
    : submitter_(std::move(submitter)), wall_clock_(std::move(wall_clock)) {
  // Calling an empty std::function throws, so the default is filled in once here and expire_after
  // can call the clock unchecked.
  if (!wall_clock_) {
    wall_clock_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

boost::asio::awaitable<Result<bool>> RaftMarkers::claim(std::string key) {
  // Must come before the command is built, since that moves the key away.
  if (auto ok = check_key(key); !ok) co_return std::unexpected(std::move(ok.error()));
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  KyrCommand command{KyrCommand::KvCompareAndSwap{std::string(kEventBusKvModule), std::move(key), std::nullopt,
                                                  marker_value()}};
  auto reply = co_await submitter_->submit(std::move(command));
  if (!reply) co_return std::unexpected(submit_failure("claim", reply.error().to_string()));
  if (const auto* swapped = std::get_if<mesh::CommandResponse::KvCompareAndSwapResult>(&reply->value)) {
    // False is a successful answer meaning that the key was already marked; callers must tell it
    // apart from an error.
    co_return swapped->swapped;
  }
  if (const auto* refused = std::get_if<mesh::CommandResponse::Error>(&reply->value)) {
    co_return std::unexpected(submit_failure("claim", refused->text));
  }
  // Any other reply says nothing about who owns the key, so it is reported as a failure and not as
  // false.
  co_return std::unexpected(submit_failure("claim", "unexpected reply"));
}

boost::asio::awaitable<Result<void>> RaftMarkers::expire_after(std::string key, std::uint64_t ttl_seconds) {
  if (auto ok = check_key(key); !ok) co_return std::unexpected(std::move(ok.error()));
  // The submitter's time travels inside the command beside the time to live, so the expiry is
  // counted from this stamp.
  KyrCommand command{KyrCommand::KvPutWithTtl{std::string(kEventBusKvModule), std::move(key), marker_value(),
                                              wall_clock_(), ttl_seconds}};
  auto reply = co_await submitter_->submit(std::move(command));
  if (!reply) co_return std::unexpected(submit_failure("expiry", reply.error().to_string()));
  if (const auto* refused = std::get_if<mesh::CommandResponse::Error>(&reply->value)) {
    co_return std::unexpected(submit_failure("expiry", refused->text));
  }
  co_return Result<void>{};
}

}  // namespace kyr::core
