#pragma once
// BlobStore: modules store and fetch opaque byte strings by key. Held through a shared
// handle; implementations accept concurrent calls. Keys are borrowed and read before
// the first suspension.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/core_error.hpp"

namespace kyr::core::services {

// Shared and immutable: handing a blob on never copies its bytes.
using BlobData = std::shared_ptr<const std::vector<std::uint8_t>>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // The identifier of the stored blob, as the implementation reports it.
  virtual boost::asio::awaitable<Result<std::string>> put(std::string_view key, BlobData data) = 0;
  // None when no blob has the key.
  virtual boost::asio::awaitable<Result<std::optional<BlobData>>> get(std::string_view key) = 0;
  // Whether a blob was removed. Named for the store's `delete`, which C++ reserves.
  virtual boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) = 0;
  virtual boost::asio::awaitable<Result<bool>> exists(std::string_view key) = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> list(std::optional<std::string_view> prefix) = 0;

  // Streaming and replication exist only as these refusals: Runtime "BlobStore streaming
  // not yet implemented" and "BlobStore replication factor not yet implemented".
  virtual boost::asio::awaitable<Result<void>> put_stream(std::string_view key);
  virtual boost::asio::awaitable<Result<void>> get_stream(std::string_view key);
  // Releases `data` and stores nothing.
  virtual boost::asio::awaitable<Result<std::string>> put_with_replication(std::string_view key, BlobData data,
                                                                           std::uint8_t replication_factor);
};

}  // namespace kyr::core::services
