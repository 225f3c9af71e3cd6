#pragma once
// The in-memory key/value store: values with optional expiry deadlines in one sharded
// map, every change broadcast to watches. Never fails; nothing is persisted.
//
// A key's deadline lives in its entry, under the same shard lock as its value: any
// write without TTL (set, a batch write, a successful compare-and-swap) clears it, a
// delete removes it with the key, and an expiry removes a key only if its deadline has
// still passed when the key's lock is held. Expired keys are removed by the first get
// or scan that meets them, or by the store's expiry queue, whichever comes first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/broadcast_channel.hpp"
#include "core/async/clock.hpp"
#include "core/services/kv_store.hpp"

namespace kyr::core::services {

inline constexpr std::size_t kKvChangeCapacity = 1024;

// Host-wide feed of the module stores' changes, read by watches of another module's keys:
// each event's key is "<module id>:<key>", so a ModuleScoped scope picks out one module.
// Shared by every store that reports to it; closes when the last holder drops it.
using KvChangeFeed = std::shared_ptr<const BroadcastSender<KvChangeEvent>>;
[[nodiscard]] KvChangeFeed make_kv_change_feed();

// A bound on one store: live keys, and bytes of keys plus values.
struct KvQuota {
  std::uint64_t max_keys = 0;
  std::uint64_t max_bytes = 0;

  friend bool operator==(const KvQuota&, const KvQuota&) = default;
};

struct InMemoryKvOptions {
  // None: unbounded. With one, a write that would pass it is refused and changes nothing.
  std::optional<KvQuota> quota;
  // When set, every change is also sent there with `feed_key_prefix` before its key,
  // and watch_module reads the feed instead of this store's own changes.
  KvChangeFeed feed;
  std::string feed_key_prefix;
};

// Display texts of a quota refusal (Runtime errors).
[[nodiscard]] std::string kv_key_quota_text(std::uint64_t max_keys);
[[nodiscard]] std::string kv_byte_quota_text(std::uint64_t max_bytes, std::uint64_t used, std::uint64_t wanted);

namespace detail {
struct KvShared;
}

class InMemoryKvStore final : public KvStore {
 public:
  // `clock` decides deadlines and wakes the expiry queue.
  explicit InMemoryKvStore(std::shared_ptr<Clock> clock = steady_clock(), InMemoryKvOptions options = {});
  // Stops the expiry queue and closes the change broadcast (watches then end).
  ~InMemoryKvStore() override;
  InMemoryKvStore(const InMemoryKvStore&) = delete;
  InMemoryKvStore& operator=(const InMemoryKvStore&) = delete;

  static std::shared_ptr<InMemoryKvStore> create(std::shared_ptr<Clock> clock = steady_clock(),
                                                 InMemoryKvOptions options = {}) {
    return std::make_shared<InMemoryKvStore>(std::move(clock), std::move(options));
  }

  // With a quota, set, set_with_ttl and compare_and_swap refuse a write past it with a
  // Runtime error naming the quota; batch_write applies its operations up to the first
  // refused one, keeps them (no rollback) and returns that error.

  boost::asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view key) override;
  boost::asio::awaitable<Result<void>> set(std::string_view key, KvValue value) override;
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) override;
  // Counts a key whose deadline has passed until something removes it.
  boost::asio::awaitable<Result<bool>> exists(std::string_view key) override;
  // As exists, deadlines are not consulted.
  boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::optional<std::string_view> prefix) override;
  // Deadlines are not consulted; a successful swap clears the key's deadline.
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string_view key, std::optional<KvValue> expected,
                                                        KvValue new_value) override;
  // Must run inside the run time: the first call starts the store's expiry queue on the
  // caller's executor. A TTL past the clock's range is capped at the clock's end.
  boost::asio::awaitable<Result<void>> set_with_ttl(std::string_view key, std::span<const std::uint8_t> value,
                                                    std::uint64_t ttl_seconds) override;
  boost::asio::awaitable<Result<std::vector<KvPair>>> scan(std::string_view prefix) override;
  boost::asio::awaitable<Result<std::uint64_t>> batch_write(std::vector<KvBatchOp> ops) override;
  boost::asio::awaitable<Result<KvWatchStream>> watch(std::string_view prefix) override;
  boost::asio::awaitable<Result<KvWatchStream>> watch_module(std::string_view module, std::string_view prefix) override;

  // Entries in the expiry queue (some may be stale); for diagnostics.
  [[nodiscard]] std::size_t pending_expiries() const;
  // Keys held (expired ones until removed) and their bytes, keys plus values.
  [[nodiscard]] std::uint64_t key_count() const;
  [[nodiscard]] std::uint64_t byte_count() const;

 private:
  // Stores the value with its deadline (TimePoint::max() for none) and sends Set; the
  // quota's refusal stores nothing.
  std::optional<CoreError> write(std::string_view key, KvValue value,
                                 Clock::TimePoint expires_at = Clock::TimePoint::max());
  // Removes the key with its deadline; sends Delete when it existed.
  bool erase(std::string_view key);
  // The events of one change (a Set with `value`, or a Delete without) for whoever listens:
  // built under the key's lock while the value is at hand, sent by send().
  struct Outgoing {
    std::optional<KvChangeEvent> own;
    std::optional<KvChangeEvent> feed;
  };
  [[nodiscard]] Outgoing change(std::string_view key, const KvValue* value) const;
  void send(Outgoing out) const;

  // Shared with the expiry queue's task, which may outlive the store for a moment.
  std::shared_ptr<detail::KvShared> shared_;
  BroadcastSender<KvChangeEvent> changes_;
  KvChangeFeed feed_;
  std::string feed_key_prefix_;
};

}  // namespace kyr::core::services
