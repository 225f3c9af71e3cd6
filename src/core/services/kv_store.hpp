#pragma once
// KvStore: the key/value store interface through which modules and host components
// read and write key/value data. Held through a shared handle; every implementation
// is safe for concurrent calls. Keys are borrowed: implementations read them before
// their first suspension.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors/core_error.hpp"

namespace kyr::core::services {

using KvValue = std::vector<std::uint8_t>;

class KvStore {
 public:
  virtual ~KvStore() = default;

  // The stored bytes of `key`, none when the key is not stored, or the store's error.
  virtual boost::asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view key) = 0;
  virtual boost::asio::awaitable<Result<void>> set(std::string_view key, KvValue value) = 0;
  // Whether the key existed (and was removed). Named for the store's `delete`, which
  // C++ reserves.
  virtual boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) = 0;
};

}  // namespace kyr::core::services
