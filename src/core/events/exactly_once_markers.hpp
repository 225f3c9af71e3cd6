#pragma once
// Where exactly-once events are marked as published. A node alone keeps its markers in its
// own key/value store; in a mesh they go through Raft, so that a key is published once in
// the whole cluster whichever node it reaches.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/errors/core_error.hpp"
#include "core/mesh/registry/command_submitter.hpp"
#include "core/services/kv_store.hpp"

namespace kyr::core {

// The replicated key/value module that holds the cluster's markers.
inline constexpr std::string_view kEventBusKvModule = "__eventbus__";
// Longest marker key the replicated store takes: keys come from modules and every byte
// is copied into the Raft log of each node.
inline constexpr std::size_t kMaxReplicatedMarkerKeyBytes = 1024;

// Implementations accept concurrent calls.
class ExactlyOnceMarkers {
 public:
  virtual ~ExactlyOnceMarkers() = default;
  // Creates the marker when no live one exists: true exactly for the call that created it.
  virtual boost::asio::awaitable<Result<bool>> claim(std::string key) = 0;
  // Lets the marker expire `ttl_seconds` from now.
  virtual boost::asio::awaitable<Result<void>> expire_after(std::string key, std::uint64_t ttl_seconds) = 0;
};

// Markers in a key/value store: compare-and-swap on an absent key, then a time to live.
class KvStoreMarkers final : public ExactlyOnceMarkers {
 public:
  explicit KvStoreMarkers(std::shared_ptr<services::KvStore> store) : store_(std::move(store)) {}
  boost::asio::awaitable<Result<bool>> claim(std::string key) override;
  boost::asio::awaitable<Result<void>> expire_after(std::string key, std::uint64_t ttl_seconds) override;

 private:
  std::shared_ptr<services::KvStore> store_;
};

// Markers in the replicated key/value store of module "__eventbus__": a `KvCompareAndSwap`
// on an absent key claims, a `KvPutWithTtl` stamped with the wall clock sets the expiry.
// A state-machine refusal or a submission failure is a Runtime error; a key longer than
// kMaxReplicatedMarkerKeyBytes is refused before anything is submitted.
class RaftMarkers final : public ExactlyOnceMarkers {
 public:
  // Unix seconds; the system clock when absent.
  using WallClock = std::function<std::int64_t()>;
  explicit RaftMarkers(std::shared_ptr<mesh::registry::CommandSubmitter> submitter, WallClock wall_clock = {});
  boost::asio::awaitable<Result<bool>> claim(std::string key) override;
  boost::asio::awaitable<Result<void>> expire_after(std::string key, std::uint64_t ttl_seconds) override;

 private:
  std::shared_ptr<mesh::registry::CommandSubmitter> submitter_;
  WallClock wall_clock_;
};

}  // namespace kyr::core
