/*
 * Maps a module's blob calls onto the bundle cache in two layers: bytes filed under their BLAKE3
 * hex digest, and a reference from owner and key to that digest. A write stores bytes first and
 * the reference second, then checks that the bytes are still there. A read tries the cache's
 * direct path, then one lookup job, then the peers. Cache failures come back as runtime errors,
 * while a key without a reference is an empty result.
 */
#include "host/blob_store.hpp"

#include <fmt/format.h>

#include "core/async/blocking_pool.hpp"
#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/security/blake3.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kTarget = "kyr_host::blob_store";

core::CoreError cache_error(const BundleCacheError& e) {
  return core::CoreError::runtime(fmt::format("BlobStore cache error: {}", e.to_string()));
}

using Bytes = std::vector<std::uint8_t>;

}  // namespace

std::string HostBlobStore::reference_owner(const core::ModuleId& id) { return id.name + "@" + id.version; }

boost::asio::awaitable<core::Result<std::string>> HostBlobStore::put(std::string_view key,
                                                                     core::services::BlobData data) {
  std::string blob_key(key);
  // Null data is stored as an empty blob, which also makes the dereference below valid.
  if (!data) data = std::make_shared<const Bytes>();
  auto checksum = core::security::blake3_hex(*data);
  // The shared pointer is copied, not moved, because the bytes may have to be stored a second
  // time.
  auto stored = co_await cache_->store(checksum, data);
  if (!stored) co_return std::unexpected(cache_error(stored.error()));
  // Read before the overwrite, since the rollback below needs the old checksum; a failure here
  // leaves the key untouched.
  auto previous = co_await cache_->get_blob_ref(owner_, blob_key);
  if (!previous) co_return std::unexpected(cache_error(previous.error()));
  auto recorded = co_await cache_->put_blob_ref(owner_, blob_key, checksum);
  if (!recorded) co_return std::unexpected(cache_error(recorded.error()));
  // Until the reference was recorded a collection could take the bytes; from now on none can.
  std::optional<BundleCacheError> lost;
  // A check that fails counts as lost bytes too: the key must not stay on a checksum whose
  // presence is unknown.
  auto present = co_await cache_->has(checksum);
  if (!present) {
    lost = std::move(present.error());
  } else if (!*present) {
    auto again = co_await cache_->store(checksum, std::move(data));
    if (!again) lost = std::move(again.error());
  }
  if (lost) {
    // The key goes back to what it named before.
    if (*previous) {
      (void)co_await cache_->put_blob_ref(owner_, blob_key, std::move(**previous));
    } else {
      (void)co_await cache_->delete_blob_ref(owner_, blob_key);
    }
    // Reports what lost the bytes; the outcome of the rollback itself is dropped.
    co_return std::unexpected(cache_error(*lost));
  }
  KYR_LOG_DEBUG(kTarget, "BlobStore: put", {{"module_id", owner_}, {"key", blob_key}, {"checksum", checksum}});
  co_return checksum;
}

boost::asio::awaitable<core::Result<std::optional<core::services::BlobData>>> HostBlobStore::get(
    std::string_view key) {
  // An empty answer is no verdict on the key: the connection may be busy, the checksum not
  // remembered, the file over 256 KiB or not in the page cache. A zero-length blob still counts as
  // a hit.
  if (auto bytes = cache_->read_blob_now(owner_, key)) co_return std::make_shared<const Bytes>(std::move(*bytes));
  std::string blob_key(key);
  // Reference, lookup and read in one trip to the blocking pool.
  auto lookup = co_await cache_->lookup_blob(owner_, blob_key);
  if (!lookup) co_return std::unexpected(cache_error(lookup.error()));
  auto& found = *lookup;
  using Kind = BlobLookup::Kind;
  switch (found.kind) {
    case Kind::NoReference:
      co_return std::nullopt;
    case Kind::NotUtf8:
      co_return std::unexpected(core::CoreError::runtime(fmt::format("Invalid checksum in KV: {}", found.text)));
    case Kind::CacheFailed:
      co_return std::unexpected(cache_error(*found.error));
    case Kind::ReadFailed:
      co_return std::unexpected(core::CoreError::runtime(fmt::format("BlobStore read error: {}", found.text)));
    case Kind::Found:
      co_return std::make_shared<const Bytes>(std::move(found.bytes));
    // The key has a reference, but no regular file stands at its checksum's path.
    case Kind::Missing:
      break;
  }
  if (!bundle_client_) co_return std::nullopt;
  auto fetched = co_await bundle_client_->fetch_bundle_from_peers(found.checksum);
  if (!fetched) {
    KYR_LOG_WARN(kTarget, "BlobStore: P2P fetch failed",
                 {{"module_id", owner_}, {"key", blob_key}, {"checksum", found.checksum}, {"error", fetched.error()}});
    // A failed fetch reads as an absent blob, not as an error.
    co_return std::nullopt;
  }
  auto read = [](std::filesystem::path p) { return core::read_file<Bytes>(p); };
  auto bytes = co_await core::run_blocking(cache_->blocking_pool(), std::move(read), std::move(*fetched));
  // Two layers of failure: the outer result is the pool job's, the inner one the file read's.
  if (!bytes) {
    co_return std::unexpected(core::CoreError::runtime(fmt::format("BlobStore read error: {}", bytes.error().to_string())));
  }
  if (!*bytes) {
    co_return std::unexpected(
        core::CoreError::runtime(fmt::format("BlobStore read error: {}", bytes->error().to_string())));
  }
  co_return std::make_shared<const Bytes>(std::move(**bytes));
}

// False means the key had no reference to remove.
boost::asio::awaitable<core::Result<bool>> HostBlobStore::delete_key(std::string_view key) {
  auto removed = co_await cache_->delete_blob_ref(owner_, std::string(key));
  if (!removed) co_return std::unexpected(cache_error(removed.error()));
  co_return *removed;
}

// Answers from the index alone, so a key can exist while get finds no bytes for it.
boost::asio::awaitable<core::Result<bool>> HostBlobStore::exists(std::string_view key) {
  auto present = co_await cache_->has_blob_ref(owner_, std::string(key));
  if (!present) co_return std::unexpected(cache_error(present.error()));
  co_return *present;
}

boost::asio::awaitable<core::Result<std::vector<std::string>>> HostBlobStore::list(
    std::optional<std::string_view> prefix) {
  // No prefix becomes an empty one, which matches each of the owner's keys. With keys "a/1", "a/2"
  // and "b", prefix "a/" yields the first two, in byte order.
  auto keys = co_await cache_->list_blob_refs(owner_, std::string(prefix.value_or(std::string_view())));
  if (!keys) co_return std::unexpected(cache_error(keys.error()));
  co_return std::move(*keys);
}

}  // namespace kyr::host
