#include "core/services/in_memory_kv_store.hpp"

#include <mutex>

namespace kyr::core::services {

namespace {

std::optional<KvValue> lookup(std::shared_mutex& mutex, const std::map<std::string, KvValue, std::less<>>& entries,
                              std::string_view key) {
  std::shared_lock lock(mutex);
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace

boost::asio::awaitable<Result<std::optional<KvValue>>> InMemoryKvStore::get(std::string_view key) {
  co_return lookup(mutex_, entries_, key);
}

boost::asio::awaitable<Result<void>> InMemoryKvStore::set(std::string_view key, KvValue value) {
  {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::string(key), std::move(value));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<bool>> InMemoryKvStore::delete_key(std::string_view key) {
  bool existed = false;
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      entries_.erase(it);
      existed = true;
    }
  }
  co_return existed;
}

}  // namespace kyr::core::services
