#pragma once
// The stand-ins a module gets for a service its manifest does not grant. They hold no
// state, log nothing, ignore their arguments and refuse with CapabilityNotDeclared and
// the service's refusal text (noop_refusal.hpp), except where a read-only answer is
// harmless (an asset resolver that resolves and lists nothing) or the interface's own
// default applies.
#include "core/services/assets.hpp"
#include "core/services/blob_store.hpp"
#include "core/services/kv_store.hpp"
#include "core/services/local_store.hpp"

namespace kyr::core::services {

// watch and watch_module keep the interface's defaults.
class NoopKvStore final : public KvStore {
 public:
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
};

class NoopLocalStore final : public LocalStore {
 public:
  boost::asio::awaitable<Result<std::optional<LocalValue>>> get(std::string_view key) override;
  boost::asio::awaitable<Result<void>> set(std::string_view key, LocalValue value) override;
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) override;
  boost::asio::awaitable<Result<bool>> exists(std::string_view key) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::string_view prefix) override;
  boost::asio::awaitable<Result<std::vector<LocalEntry>>> scan(std::string_view prefix) override;
  boost::asio::awaitable<Result<void>> put_batch(std::span<const LocalEntry> entries) override;
  boost::asio::awaitable<Result<std::uint64_t>> delete_batch(std::span<const std::string> keys) override;
  boost::asio::awaitable<Result<void>> clear() override;
};

// Streaming and replication keep the interface's defaults.
class NoopBlobStore final : public BlobStore {
 public:
  boost::asio::awaitable<Result<std::string>> put(std::string_view key, BlobData data) override;
  boost::asio::awaitable<Result<std::optional<BlobData>>> get(std::string_view key) override;
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view key) override;
  boost::asio::awaitable<Result<bool>> exists(std::string_view key) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::optional<std::string_view> prefix) override;
};

// Resolves nothing (as for an undeclared asset) and lists nothing; only read refuses.
class NoopAssetResolver final : public AssetResolver {
 public:
  [[nodiscard]] std::optional<std::filesystem::path> resolve_asset(std::string_view path) const override;
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read(std::string_view path) const override;
  [[nodiscard]] Result<std::vector<std::string>> list(std::string_view directory) const override;
};

}  // namespace kyr::core::services
