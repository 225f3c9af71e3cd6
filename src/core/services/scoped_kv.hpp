#pragma once
// ScopedKv: the store one module gets when its writes must be bounded. Wraps another
// store, refuses oversized keys and values and writes beyond the module's rate, and
// forwards everything else unchanged. Keys are not rewritten: modules are kept apart by
// each having an inner store of its own (see ScopedKvFactory), which also bounds the
// module's keys and bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/async/clock.hpp"
#include "core/async/rate_limiter.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/services/kv_store.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::services {

inline constexpr std::string_view kScopedKvLogTarget = "kyr_core::services::scoped_kv";

inline constexpr std::uint64_t kDefaultMaxKeySize = 1024;
inline constexpr std::uint64_t kDefaultMaxValueSize = 1048576;
inline constexpr std::uint64_t kDefaultMaxKeysPerModule = 100000;
inline constexpr std::uint64_t kDefaultMaxBytesPerModule = 256ULL * 1024 * 1024;

class ScopedKv final : public KvStore {
 public:
  // A full bucket of `writes_per_second` tokens (capped at RateLimiter::kMaxRate),
  // refilled at that rate; keys up to 1024 bytes, values up to 1 MiB. `clock` is the
  // limiter's (wall clock when empty).
  ScopedKv(ModuleId module_id, std::shared_ptr<KvStore> inner, std::uint64_t writes_per_second,
           RateLimiter::Clock clock = {});

  // The creator may change the limits before handing the store out; not while shared.
  void set_max_key_size(std::uint64_t bytes) { max_key_size_ = bytes; }
  void set_max_value_size(std::uint64_t bytes) { max_value_size_ = bytes; }
  [[nodiscard]] std::uint64_t max_key_size() const { return max_key_size_; }
  [[nodiscard]] std::uint64_t max_value_size() const { return max_value_size_; }
  [[nodiscard]] const ModuleId& module_id() const { return module_id_; }
  [[nodiscard]] const std::shared_ptr<KvStore>& inner() const { return inner_; }
  [[nodiscard]] const std::shared_ptr<RateLimiter>& write_limiter() const { return write_limiter_; }

  // Writes: InputValidation ("key" or "value", "exceeds maximum size (n > max bytes)")
  // before any token is taken, then ResourceExhaustion ("kv_write", capacity) when no
  // token is left. Reads and watches are never refused here.
  boost::asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view key) override;
  boost::asio::awaitable<Result<void>> set(std::string_view key, KvValue value) override;
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) override;
  boost::asio::awaitable<Result<bool>> exists(std::string_view key) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::optional<std::string_view> prefix) override;
  // The expected value is not size-checked.
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string_view key, std::optional<KvValue> expected,
                                                        KvValue new_value) override;
  boost::asio::awaitable<Result<void>> set_with_ttl(std::string_view key, std::span<const std::uint8_t> value,
                                                    std::uint64_t ttl_seconds) override;
  boost::asio::awaitable<Result<std::vector<KvPair>>> scan(std::string_view prefix) override;
  // Every operation is size-checked first; then one token per operation, all or none,
  // so a batch larger than the rate is always refused.
  boost::asio::awaitable<Result<std::uint64_t>> batch_write(std::vector<KvBatchOp> ops) override;
  boost::asio::awaitable<Result<KvWatchStream>> watch(std::string_view prefix) override;
  boost::asio::awaitable<Result<KvWatchStream>> watch_module(std::string_view module, std::string_view prefix) override;

 private:
  [[nodiscard]] std::optional<CoreError> check_size(std::string_view key, std::optional<std::size_t> value_size) const;
  [[nodiscard]] std::optional<CoreError> check_rate(std::string_view operation, std::uint64_t tokens = 1) const;

  ModuleId module_id_;
  std::shared_ptr<KvStore> inner_;
  std::shared_ptr<RateLimiter> write_limiter_;
  std::uint64_t max_key_size_ = kDefaultMaxKeySize;
  std::uint64_t max_value_size_ = kDefaultMaxValueSize;
};

// The host's key/value limits for a module.
struct KvLimits {
  std::uint64_t write_rate = 100;  // writes per second
  std::uint64_t max_key_size = kDefaultMaxKeySize;
  std::uint64_t max_value_size = kDefaultMaxValueSize;
  std::uint64_t max_keys = kDefaultMaxKeysPerModule;
  std::uint64_t max_bytes = kDefaultMaxBytesPerModule;  // keys plus values

  friend bool operator==(const KvLimits&, const KvLimits&) = default;
};

// Gives each module a ScopedKv with the host's limits over a new in-memory store of
// its own, bounded by the key and byte quota, so no module reaches another's keys, nor
// the host's shared store. The stores of one factory and its copies report to one
// change feed, which granted watches of another module's keys read. Copyable; every
// runtime that hands modules a store uses one.
class ScopedKvFactory {
 public:
  explicit ScopedKvFactory(KvLimits limits = {}, std::shared_ptr<Clock> clock = steady_clock(),
                           RateLimiter::Clock limiter_clock = {})
      : limits_(limits),
        clock_(std::move(clock)),
        limiter_clock_(std::move(limiter_clock)),
        feed_(make_kv_change_feed()) {}

  [[nodiscard]] std::shared_ptr<ScopedKv> create(const ModuleId& module) const;
  [[nodiscard]] const KvLimits& limits() const { return limits_; }

 private:
  KvLimits limits_;
  std::shared_ptr<Clock> clock_;
  RateLimiter::Clock limiter_clock_;
  KvChangeFeed feed_;
};

}  // namespace kyr::core::services
