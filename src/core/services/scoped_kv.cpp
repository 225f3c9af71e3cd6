#include "core/services/scoped_kv.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"

namespace kyr::core::services {

ScopedKv::ScopedKv(ModuleId module_id, std::shared_ptr<KvStore> inner, std::uint64_t writes_per_second,
                   RateLimiter::Clock clock)
    : module_id_(std::move(module_id)),
      inner_(std::move(inner)),
      write_limiter_(RateLimiter::create(writes_per_second, std::move(clock))) {}

std::optional<CoreError> ScopedKv::check_size(std::string_view key, std::optional<std::size_t> value_size) const {
  if (key.size() > max_key_size_) {
    return CoreError::input_validation(
        "key", fmt::format("exceeds maximum size ({} > {} bytes)", key.size(), max_key_size_));
  }
  if (value_size && *value_size > max_value_size_) {
    return CoreError::input_validation(
        "value", fmt::format("exceeds maximum size ({} > {} bytes)", *value_size, max_value_size_));
  }
  return std::nullopt;
}

std::optional<CoreError> ScopedKv::check_rate(std::string_view operation, std::uint64_t tokens) const {
  if (write_limiter_->try_acquire(tokens)) return std::nullopt;
  KYR_LOG_WARN(kScopedKvLogTarget, "KV write rate limit exceeded",
               {{"module", module_id_.to_string()}, {"operation", operation}});
  return CoreError::resource_exhaustion("kv_write", write_limiter_->capacity());
}

boost::asio::awaitable<Result<std::optional<KvValue>>> ScopedKv::get(std::string_view key) {
  co_return co_await inner_->get(key);
}

boost::asio::awaitable<Result<void>> ScopedKv::set(std::string_view key, KvValue value) {
  if (auto e = check_size(key, value.size())) co_return std::unexpected(std::move(*e));
  if (auto e = check_rate("set")) co_return std::unexpected(std::move(*e));
  co_return co_await inner_->set(key, std::move(value));
}

boost::asio::awaitable<Result<bool>> ScopedKv::delete_key(std::string_view key) {
  if (auto e = check_rate("delete")) co_return std::unexpected(std::move(*e));
  co_return co_await inner_->delete_key(key);
}

boost::asio::awaitable<Result<bool>> ScopedKv::exists(std::string_view key) { co_return co_await inner_->exists(key); }

boost::asio::awaitable<Result<std::vector<std::string>>> ScopedKv::list_keys(std::optional<std::string_view> prefix) {
  co_return co_await inner_->list_keys(prefix);
}

boost::asio::awaitable<Result<bool>> ScopedKv::compare_and_swap(std::string_view key, std::optional<KvValue> expected,
                                                               KvValue new_value) {
  if (auto e = check_size(key, new_value.size())) co_return std::unexpected(std::move(*e));
  if (auto e = check_rate("compare_and_swap")) co_return std::unexpected(std::move(*e));
  co_return co_await inner_->compare_and_swap(key, std::move(expected), std::move(new_value));
}

boost::asio::awaitable<Result<void>> ScopedKv::set_with_ttl(std::string_view key, std::span<const std::uint8_t> value,
                                                           std::uint64_t ttl_seconds) {
  if (auto e = check_size(key, value.size())) co_return std::unexpected(std::move(*e));
  if (auto e = check_rate("set_with_ttl")) co_return std::unexpected(std::move(*e));
  co_return co_await inner_->set_with_ttl(key, value, ttl_seconds);
}

boost::asio::awaitable<Result<std::vector<KvPair>>> ScopedKv::scan(std::string_view prefix) {
  co_return co_await inner_->scan(prefix);
}

boost::asio::awaitable<Result<std::uint64_t>> ScopedKv::batch_write(std::vector<KvBatchOp> ops) {
  for (const auto& op : ops) {
    const std::optional<std::size_t> value_size = op.value ? std::optional<std::size_t>(op.value->size()) : std::nullopt;
    if (auto e = check_size(op.key, value_size)) co_return std::unexpected(std::move(*e));
  }
  // One token per key (an empty batch still pays one): a batch must not buy many writes
  // for the price of one.
  const std::uint64_t tokens = std::max<std::uint64_t>(1, ops.size());
  if (auto e = check_rate("batch_write", tokens)) co_return std::unexpected(std::move(*e));
  co_return co_await inner_->batch_write(std::move(ops));
}

boost::asio::awaitable<Result<KvWatchStream>> ScopedKv::watch(std::string_view prefix) {
  co_return co_await inner_->watch(prefix);
}

boost::asio::awaitable<Result<KvWatchStream>> ScopedKv::watch_module(std::string_view module,
                                                                    std::string_view prefix) {
  co_return co_await inner_->watch_module(module, prefix);
}

std::shared_ptr<ScopedKv> ScopedKvFactory::create(const ModuleId& module) const {
  InMemoryKvOptions options;
  options.quota = KvQuota{.max_keys = limits_.max_keys, .max_bytes = limits_.max_bytes};
  options.feed = feed_;
  options.feed_key_prefix = module.to_string() + ":";
  auto scoped = std::make_shared<ScopedKv>(module, InMemoryKvStore::create(clock_, std::move(options)),
                                           limits_.write_rate, limiter_clock_);
  scoped->set_max_key_size(limits_.max_key_size);
  scoped->set_max_value_size(limits_.max_value_size);
  return scoped;
}

}  // namespace kyr::core::services
