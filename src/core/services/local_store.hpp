#pragma once
// LocalStore: a module's private key/value database on the node it runs on. Nothing in
// it is replicated. Held through a shared handle; any thread may call any operation at
// any time, and releasing the last handle closes the store (an operation in flight
// keeps it open until it ends). Borrowed arguments must stay valid until the call
// completes; implementations copy them before their first suspension.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/core_error.hpp"

namespace kyr::core::services {

using LocalValue = std::vector<std::uint8_t>;
using LocalEntry = std::pair<std::string, LocalValue>;

class LocalStore {
 public:
  virtual ~LocalStore() = default;

  // None when the key is absent; an empty value is present.
  virtual boost::asio::awaitable<Result<std::optional<LocalValue>>> get(std::string_view key) = 0;
  virtual boost::asio::awaitable<Result<void>> set(std::string_view key, LocalValue value) = 0;
  // Whether a row was removed. Named for the store's `delete`, which C++ reserves.
  virtual boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) = 0;
  virtual boost::asio::awaitable<Result<bool>> exists(std::string_view key) = 0;
  // The keys matching `prefix` (the empty text matches all), ascending byte-wise.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::string_view prefix) = 0;
  // The entries matching `prefix`, ascending by key.
  virtual boost::asio::awaitable<Result<std::vector<LocalEntry>>> scan(std::string_view prefix) = 0;
  // All or nothing: after a failure none of the entries is written.
  virtual boost::asio::awaitable<Result<void>> put_batch(std::span<const LocalEntry> entries) = 0;
  // The number of rows removed; all or nothing.
  virtual boost::asio::awaitable<Result<std::uint64_t>> delete_batch(std::span<const std::string> keys) = 0;
  virtual boost::asio::awaitable<Result<void>> clear() = 0;
};

}  // namespace kyr::core::services
