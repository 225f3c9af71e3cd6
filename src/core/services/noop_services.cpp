#include "core/services/noop_services.hpp"

#include "core/services/noop_refusal.hpp"

namespace kyr::core::services {

namespace {

template <class T>
Result<T> refuse(NoopService service) {
  return fail(noop_refusal(service));
}

}  // namespace

// ---- NoopKvStore ----

boost::asio::awaitable<Result<std::optional<KvValue>>> NoopKvStore::get(std::string_view) {
  co_return refuse<std::optional<KvValue>>(NoopService::KvStore);
}

boost::asio::awaitable<Result<void>> NoopKvStore::set(std::string_view, KvValue) {
  co_return refuse<void>(NoopService::KvStore);
}

boost::asio::awaitable<Result<bool>> NoopKvStore::delete_key(std::string_view) {
  co_return refuse<bool>(NoopService::KvStore);
}

boost::asio::awaitable<Result<bool>> NoopKvStore::exists(std::string_view) {
  co_return refuse<bool>(NoopService::KvStore);
}

boost::asio::awaitable<Result<std::vector<std::string>>> NoopKvStore::list_keys(std::optional<std::string_view>) {
  co_return refuse<std::vector<std::string>>(NoopService::KvStore);
}

boost::asio::awaitable<Result<bool>> NoopKvStore::compare_and_swap(std::string_view, std::optional<KvValue>, KvValue) {
  co_return refuse<bool>(NoopService::KvStore);
}

boost::asio::awaitable<Result<void>> NoopKvStore::set_with_ttl(std::string_view, std::span<const std::uint8_t>,
                                                               std::uint64_t) {
  co_return refuse<void>(NoopService::KvStore);
}

boost::asio::awaitable<Result<std::vector<KvPair>>> NoopKvStore::scan(std::string_view) {
  co_return refuse<std::vector<KvPair>>(NoopService::KvStore);
}

boost::asio::awaitable<Result<std::uint64_t>> NoopKvStore::batch_write(std::vector<KvBatchOp>) {
  co_return refuse<std::uint64_t>(NoopService::KvStore);
}

// ---- NoopLocalStore ----

boost::asio::awaitable<Result<std::optional<LocalValue>>> NoopLocalStore::get(std::string_view) {
  co_return refuse<std::optional<LocalValue>>(NoopService::LocalStore);
}

boost::asio::awaitable<Result<void>> NoopLocalStore::set(std::string_view, LocalValue) {
  co_return refuse<void>(NoopService::LocalStore);
}

boost::asio::awaitable<Result<bool>> NoopLocalStore::delete_key(std::string_view) {
  co_return refuse<bool>(NoopService::LocalStore);
}

boost::asio::awaitable<Result<bool>> NoopLocalStore::exists(std::string_view) {
  co_return refuse<bool>(NoopService::LocalStore);
}

boost::asio::awaitable<Result<std::vector<std::string>>> NoopLocalStore::list_keys(std::string_view) {
  co_return refuse<std::vector<std::string>>(NoopService::LocalStore);
}

boost::asio::awaitable<Result<std::vector<LocalEntry>>> NoopLocalStore::scan(std::string_view) {
  co_return refuse<std::vector<LocalEntry>>(NoopService::LocalStore);
}

boost::asio::awaitable<Result<void>> NoopLocalStore::put_batch(std::span<const LocalEntry>) {
  co_return refuse<void>(NoopService::LocalStore);
}

boost::asio::awaitable<Result<std::uint64_t>> NoopLocalStore::delete_batch(std::span<const std::string>) {
  co_return refuse<std::uint64_t>(NoopService::LocalStore);
}

boost::asio::awaitable<Result<void>> NoopLocalStore::clear() { co_return refuse<void>(NoopService::LocalStore); }

// ---- NoopBlobStore ----

boost::asio::awaitable<Result<std::string>> NoopBlobStore::put(std::string_view, BlobData) {
  co_return refuse<std::string>(NoopService::BlobStore);
}

boost::asio::awaitable<Result<std::optional<BlobData>>> NoopBlobStore::get(std::string_view) {
  co_return refuse<std::optional<BlobData>>(NoopService::BlobStore);
}

boost::asio::awaitable<Result<bool>> NoopBlobStore::delete_key(std::string_view) {
  co_return refuse<bool>(NoopService::BlobStore);
}

boost::asio::awaitable<Result<bool>> NoopBlobStore::exists(std::string_view) {
  co_return refuse<bool>(NoopService::BlobStore);
}

boost::asio::awaitable<Result<std::vector<std::string>>> NoopBlobStore::list(std::optional<std::string_view>) {
  co_return refuse<std::vector<std::string>>(NoopService::BlobStore);
}

// ---- NoopAssetResolver ----

std::optional<std::filesystem::path> NoopAssetResolver::resolve_asset(std::string_view) const { return std::nullopt; }

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> NoopAssetResolver::read(std::string_view) const {
  co_return refuse<std::vector<std::uint8_t>>(NoopService::Assets);
}

Result<std::vector<std::string>> NoopAssetResolver::list(std::string_view) const { return std::vector<std::string>{}; }

}  // namespace kyr::core::services
