/*
 * Fallbacks for stores without change streams: awaiting either one yields an error value, so
 * callers must check the result before using a stream.
 */
#include "core/services/kv_store.hpp"

namespace kyr::core::services {

boost::asio::awaitable<Result<KvWatchStream>> KvStore::watch(std::string_view) {
  co_return std::unexpected(CoreError::runtime(std::string(kWatchNotSupported)));
}

boost::asio::awaitable<Result<KvWatchStream>> KvStore::watch_module(std::string_view, std::string_view) {
  co_return std::unexpected(CoreError::runtime(std::string(kWatchModuleNotSupported)));
}

}  // namespace kyr::core::services
