/*
 * Default bodies for the operations a store may leave unimplemented: a class that overrides only
 * the pure virtuals still answers these calls, with an error value in the result.
 */
#include "core/services/blob_store.hpp"

namespace kyr::core::services {

namespace {

constexpr std::string_view kStreamingRefusal = "BlobStore streaming not yet implemented";
constexpr std::string_view kReplicationRefusal = "BlobStore replication factor not yet implemented";

}  // namespace

boost::asio::awaitable<Result<void>> BlobStore::put_stream(std::string_view /*key*/) {
  co_return fail(CoreError::runtime(std::string(kStreamingRefusal)));
}

boost::asio::awaitable<Result<void>> BlobStore::get_stream(std::string_view /*key*/) {
  co_return fail(CoreError::runtime(std::string(kStreamingRefusal)));
}

boost::asio::awaitable<Result<std::string>> BlobStore::put_with_replication(std::string_view /*key*/, BlobData data,
                                                                            std::uint8_t /*replication_factor*/) {
  // Drops this reference as soon as the body runs, not when the coroutine frame is destroyed; the
  // bytes are freed only if nobody else holds them.
  data.reset();
  co_return fail(CoreError::runtime(std::string(kReplicationRefusal)));
}

}  // namespace kyr::core::services
