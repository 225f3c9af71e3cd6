#pragma once
// The node's content-addressed bundle cache: one file per bundle, named by its BLAKE3
// checksum, and the SQLite index cache.db (bundle rows, running counters, collection
// history, and the blob key references of the blob store).
//
// Every operation may run at any time from any task. File and SQL work runs on the
// blocking pool; SQL runs on one connection, one task at a time. A checksum is exactly
// 64 lower-case hexadecimal characters everywhere: anything else is InvalidChecksum
// before a path is formed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/services/blob_store.hpp"
#include "host/bundle_cache/bundle_cache_error.hpp"

namespace kyr::host {

struct GcResult {
  std::uint64_t bundles_removed = 0;
  std::uint64_t bytes_freed = 0;
  std::chrono::nanoseconds duration{0};  // start of the collection to the end of its scan
};

// Exactly 64 characters 0-9, a-f.
[[nodiscard]] bool is_valid_checksum(std::string_view checksum);

// What one blob key leads to, found in one pass on the blocking pool.
struct BlobLookup {
  enum class Kind {
    NoReference,  // the key names nothing
    NotUtf8,      // the stored checksum is not UTF-8; `text` says why
    CacheFailed,  // the cache lookup failed; `error`
    Missing,      // the key names `checksum`, whose bytes this node does not hold
    ReadFailed,   // the file is there but could not be read; `text` says why
    Found,        // `bytes` holds the blob
  };
  Kind kind = Kind::NoReference;
  std::string checksum;
  std::string text;
  std::optional<BundleCacheError> error;
  std::vector<std::uint8_t> bytes;
};

class BundleCache {
 public:
  // Creates `cache_dir` and its staging folder `.tmp`, opens (creating) cache.db and
  // removes staging files left by interrupted stores. Io or Database on failure. A file
  // where one of the folders must be, and a cache.db that is no database, are moved aside
  // to `<name>.damaged-<seconds>` with a warning; the index is then made again from the
  // bundle files.
  // `pool` must outlive the cache and every operation still running on it.
  static boost::asio::awaitable<CacheResult<std::shared_ptr<BundleCache>>> create(core::BlockingPool& pool,
                                                                                  std::filesystem::path cache_dir);
  // create in two steps, so that a start-up can open the cache beside its other work:
  // start_open begins on the pool at once, finish_open awaits it (once).
  struct Opening;
  static Opening start_open(core::BlockingPool& pool, std::filesystem::path cache_dir);
  static boost::asio::awaitable<CacheResult<std::shared_ptr<BundleCache>>> finish_open(core::BlockingPool& pool,
                                                                                       Opening opening);

  BundleCache(const BundleCache&) = delete;
  BundleCache& operator=(const BundleCache&) = delete;
  ~BundleCache();

  // The bundle file's path when it exists (an access is recorded), else none.
  boost::asio::awaitable<CacheResult<std::optional<std::filesystem::path>>> get(std::string checksum);
  // get without the path.
  boost::asio::awaitable<CacheResult<bool>> has(std::string checksum);
  // Checks `data` against `checksum` and makes it the bundle file; an existing file is
  // trusted and returned as it is. The file appears only complete and synced.
  boost::asio::awaitable<CacheResult<std::filesystem::path>> store(std::string checksum,
                                                                    core::services::BlobData data);
  // Recomputes the stored file's digest; true (and recorded) when it matches.
  // NotFound when there is no file.
  boost::asio::awaitable<CacheResult<bool>> verify(std::string checksum);
  boost::asio::awaitable<CacheResult<void>> mark_verified(std::string checksum);
  // Deletes the bundle file and its row; success when there is no file.
  boost::asio::awaitable<CacheResult<void>> remove(std::string checksum);
  // Deletes every bundle file whose checksum is neither in `active` nor named by a blob
  // reference, and, with `kept_from`, was last written before it (a bundle stored while
  // the caller gathered `active` stays). An entry that cannot be collected (a directory or
  // link at a bundle's name, a name that is not UTF-8, a file that cannot be deleted) is
  // left with a warning and the run goes on. The set is taken by value: the coroutine
  // starts only when awaited.
  boost::asio::awaitable<CacheResult<GcResult>> gc(
      std::unordered_set<std::string> active,
      std::optional<std::chrono::system_clock::time_point> kept_from = std::nullopt);

  // Blob references: which checksum a module's blob key names. A referenced checksum is
  // never collected.
  boost::asio::awaitable<CacheResult<void>> put_blob_ref(std::string module_id, std::string key,
                                                         std::string checksum);
  boost::asio::awaitable<CacheResult<std::optional<std::string>>> get_blob_ref(std::string module_id,
                                                                               std::string key);
  // The reference of the key, then get (an access is recorded) and the file's bytes.
  boost::asio::awaitable<CacheResult<BlobLookup>> lookup_blob(std::string module_id, std::string key);
  // lookup_blob's Found without leaving the caller's thread, for a small blob whose
  // reference was seen before and whose bytes are in the page cache; none otherwise
  // (the caller then takes lookup_blob). Never waits for a lock or the disk. The access
  // is recorded behind the read, on the blocking pool, in batches.
  std::optional<std::vector<std::uint8_t>> read_blob_now(std::string_view module_id, std::string_view key);
  // Writes the access records of reads served by read_blob_now not yet written (also
  // done when the cache goes).
  boost::asio::awaitable<CacheResult<void>> write_access_records();
  // Whether a reference was removed.
  boost::asio::awaitable<CacheResult<bool>> delete_blob_ref(std::string module_id, std::string key);
  boost::asio::awaitable<CacheResult<bool>> has_blob_ref(std::string module_id, std::string key);
  // The module's keys that begin with `prefix` (bytes; '%' and '_' are plain), ascending.
  boost::asio::awaitable<CacheResult<std::vector<std::string>>> list_blob_refs(std::string module_id,
                                                                               std::string prefix);

  [[nodiscard]] const std::filesystem::path& cache_dir() const;
  [[nodiscard]] core::BlockingPool& blocking_pool() const { return pool_; }
  [[nodiscard]] std::filesystem::path bundle_path(std::string_view checksum) const;

  struct State;

 private:
  BundleCache(core::BlockingPool& pool, std::shared_ptr<State> state) : pool_(pool), state_(std::move(state)) {}

  template <class T, class F>
  boost::asio::awaitable<CacheResult<T>> blocking(F fn);

  core::BlockingPool& pool_;
  std::shared_ptr<State> state_;
};

struct BundleCache::Opening {
  core::BlockingFuture<CacheResult<std::shared_ptr<State>>> state;
};

}  // namespace kyr::host
