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
  static std::shared_ptr<InMemoryKvStore> create() { return std::make_shared<InMemoryKvStore>(); }

  boost::asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view key) override;
  boost::asio::awaitable<Result<void>> set(std::string_view key, KvValue value) override;
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) override;

 private:
  // Held only for one map operation, never across a suspension.
  mutable std::shared_mutex mutex_;
  std::map<std::string, KvValue, std::less<>> entries_;
};

}  // namespace kyr::core::services
