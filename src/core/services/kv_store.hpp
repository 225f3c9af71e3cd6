#pragma once
// KvStore: the key/value store interface through which modules and host components
// read and write key/value data. Held through a shared handle; every implementation
// is safe for concurrent calls of all its operations.
//
// Borrowed arguments (texts, the value of set_with_ttl) must outlive the awaiting of
// the operation; arguments taken by value are handed over to the store.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/services/kv_watch.hpp"

namespace kyr::core::services {

// One pair of scan's result: key and a copy of its value.
using KvPair = std::pair<std::string, KvValue>;

// One operation of batch_write: with a value it writes the key, without one it deletes it.
struct KvBatchOp {
  std::string key;
  std::optional<KvValue> value;

  friend bool operator==(const KvBatchOp&, const KvBatchOp&) = default;
};

inline constexpr std::string_view kWatchNotSupported = "watch not supported by this KvStore implementation";
inline constexpr std::string_view kWatchModuleNotSupported =
    "watch_module not supported by this KvStore implementation";

// The operations, in this order. Failures are CoreError values; the in-memory store
// never fails, the wrappers refuse with their own errors.
class KvStore {
 public:
  virtual ~KvStore() = default;

  // The stored bytes of `key`, none when the key is not stored.
  virtual boost::asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view key) = 0;
  // Stores `value` under `key`, replacing what was there.
  virtual boost::asio::awaitable<Result<void>> set(std::string_view key, KvValue value) = 0;
  // Whether the key existed (and was removed). Named for the store's `delete`, which
  // C++ reserves.
  virtual boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) = 0;
  // Whether the key is stored.
  virtual boost::asio::awaitable<Result<bool>> exists(std::string_view key) = 0;
  // Keys beginning with `prefix` (every key when it is absent or empty), ascending by byte.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(
      std::optional<std::string_view> prefix) = 0;
  // Absent `expected`: stores `new_value` only when the key is not stored. Present: replaces
  // the value only when it equals `expected` byte for byte. False when nothing changed.
  virtual boost::asio::awaitable<Result<bool>> compare_and_swap(std::string_view key, std::optional<KvValue> expected,
                                                                KvValue new_value) = 0;
  // Stores a copy of `value` that expires `ttl_seconds` whole seconds from now.
  virtual boost::asio::awaitable<Result<void>> set_with_ttl(std::string_view key, std::span<const std::uint8_t> value,
                                                            std::uint64_t ttl_seconds) = 0;
  // Live pairs whose key begins with `prefix` (every key when empty), ascending by key.
  virtual boost::asio::awaitable<Result<std::vector<KvPair>>> scan(std::string_view prefix) = 0;
  // Applies the operations one after the other (not atomic, no rollback); the count is
  // the length of the list, whether or not a delete found its key.
  virtual boost::asio::awaitable<Result<std::uint64_t>> batch_write(std::vector<KvBatchOp> ops) = 0;
  // A stream of the changes made after this call to keys beginning with `prefix`.
  // Default: refuses with Runtime kWatchNotSupported.
  virtual boost::asio::awaitable<Result<KvWatchStream>> watch(std::string_view prefix);
  // A stream of changes to keys of `module` ("<module>@...") whose user part begins with
  // `prefix`. Default: refuses with Runtime kWatchModuleNotSupported.
  virtual boost::asio::awaitable<Result<KvWatchStream>> watch_module(std::string_view module,
                                                                     std::string_view prefix);
};

}  // namespace kyr::core::services
