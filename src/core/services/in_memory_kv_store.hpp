#pragma once
// The in-memory key/value store: everything in one ordered map. Never fails.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/services/kv_store.hpp"

namespace kyr::core::services {

class InMemoryKvStore final : public KvStore {
 public:
  InMemoryKvStore();
  static std::shared_ptr<InMemoryKvStore> create() { return std::make_shared<InMemoryKvStore>(); }

  boost::asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view key) override;
  boost::asio::awaitable<Result<void>> set(std::string_view key, KvValue value) override;
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) override;
  boost::asio::awaitable<Result<bool>> exists(std::string_view key) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::optional<std::string_view> prefix) override;
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string_view key, std::optional<KvValue> expected,
                                                        KvValue new_value) override;
  boost::asio::awaitable<Result<void>> set_with_ttl(std::string_view key, std::span<const std::uint8_t> value,
                                                    std::uint64_t ttl_seconds) override;
  boost::asio::awaitable<Result<std::vector<KvPair>>> scan(std::string_view prefix) override;
  boost::asio::awaitable<Result<std::uint64_t>> batch_write(std::vector<KvBatchOp> ops) override;
  boost::asio::awaitable<Result<KvWatchStream>> watch(std::string_view prefix) override;
  boost::asio::awaitable<Result<KvWatchStream>> watch_module(std::string_view module, std::string_view prefix) override;

 private:
  void write(std::string_view key, KvValue value);
  bool erase(std::string_view key);

  // Held only for one map operation, never across a suspension.
  mutable std::shared_mutex mutex_;
  std::map<std::string, KvValue, std::less<>> entries_;
  BroadcastSender<KvChangeEvent> changes_;
};

}  // namespace kyr::core::services
