#include "core/services/in_memory_kv_store.hpp"

#include <fmt/format.h>

#include <mutex>

namespace kyr::core::services {

namespace {
constexpr std::size_t kChangeCapacity = 1024;
}

InMemoryKvStore::InMemoryKvStore() : changes_(broadcast_channel<KvChangeEvent>(kChangeCapacity).first) {}

void InMemoryKvStore::write(std::string_view key, KvValue value) {
  {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::string(key), value);
  }
  changes_.send(KvChangeEvent::set(std::string(key), std::move(value)));
}

bool InMemoryKvStore::erase(std::string_view key) {
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
  }
  changes_.send(KvChangeEvent::deleted(std::string(key)));
  return true;
}

boost::asio::awaitable<Result<std::optional<KvValue>>> InMemoryKvStore::get(std::string_view key) {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) co_return std::optional<KvValue>{};
  co_return std::optional<KvValue>(it->second);
}

boost::asio::awaitable<Result<void>> InMemoryKvStore::set(std::string_view key, KvValue value) {
  write(key, std::move(value));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<bool>> InMemoryKvStore::delete_key(std::string_view key) { co_return erase(key); }

boost::asio::awaitable<Result<bool>> InMemoryKvStore::exists(std::string_view key) {
  std::shared_lock lock(mutex_);
  co_return entries_.contains(key);
}

boost::asio::awaitable<Result<std::vector<std::string>>> InMemoryKvStore::list_keys(
    std::optional<std::string_view> prefix) {
  std::vector<std::string> out;
  std::shared_lock lock(mutex_);
  for (const auto& [k, v] : entries_) {
    if (!prefix || k.starts_with(*prefix)) out.push_back(k);
  }
  co_return out;
}

boost::asio::awaitable<Result<bool>> InMemoryKvStore::compare_and_swap(std::string_view key,
                                                                      std::optional<KvValue> expected,
                                                                      KvValue new_value) {
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(key);
    if (expected ? (it == entries_.end() || it->second != *expected) : it != entries_.end()) co_return false;
    entries_.insert_or_assign(std::string(key), new_value);
  }
  changes_.send(KvChangeEvent::set(std::string(key), std::move(new_value)));
  co_return true;
}

boost::asio::awaitable<Result<void>> InMemoryKvStore::set_with_ttl(std::string_view key,
                                                                  std::span<const std::uint8_t> value,
                                                                  std::uint64_t) {
  write(key, KvValue(value.begin(), value.end()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<KvPair>>> InMemoryKvStore::scan(std::string_view prefix) {
  std::vector<KvPair> out;
  std::shared_lock lock(mutex_);
  for (const auto& [k, v] : entries_) {
    if (k.starts_with(prefix)) out.emplace_back(k, v);
  }
  co_return out;
}

boost::asio::awaitable<Result<std::uint64_t>> InMemoryKvStore::batch_write(std::vector<KvBatchOp> ops) {
  for (auto& op : ops) {
    if (op.value) {
      write(op.key, std::move(*op.value));
    } else {
      erase(op.key);
    }
  }
  co_return static_cast<std::uint64_t>(ops.size());
}

boost::asio::awaitable<Result<KvWatchStream>> InMemoryKvStore::watch(std::string_view prefix) {
  co_return KvWatchStream(KvWatchScope::for_prefix(std::string(prefix)), changes_.subscribe());
}

boost::asio::awaitable<Result<KvWatchStream>> InMemoryKvStore::watch_module(std::string_view module,
                                                                           std::string_view prefix) {
  co_return KvWatchStream(KvWatchScope::module_scoped(fmt::format("{}@", module), std::string(prefix)),
                          changes_.subscribe());
}

}  // namespace kyr::core::services
