#include "host/bundle_cache/bundle_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>  // renameat2
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/common/files.hpp"
#include "core/formats/debug_format.hpp"
#include "core/formats/encoding.hpp"
#include "core/formats/utf8.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/security/blake3.hpp"
#include "core/sqlite/create_whole.hpp"
#include "host/bundle_cache/cache_index_schema.hpp"

namespace kyr::host {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::SqliteResult;

namespace {

constexpr std::string_view kLogTarget = "kyr_host::bundle_cache";

constexpr std::string_view kTouch = R"sql(UPDATE bundles
                 SET access_count = access_count + 1,
                     last_accessed = ?1
                 WHERE checksum = ?2)sql";
constexpr std::string_view kFetches = R"sql(UPDATE cache_stats
                 SET value = value + 1, updated_at = ?1
                 WHERE key = 'total_fetches')sql";
// The access records of blob reads, written behind them in batches.
constexpr std::string_view kTouchBy = R"sql(UPDATE bundles
                 SET access_count = access_count + ?1,
                     last_accessed = ?2
                 WHERE checksum = ?3)sql";
constexpr std::string_view kFetchesBy = R"sql(UPDATE cache_stats
                 SET value = value + ?1, updated_at = ?2
                 WHERE key = 'total_fetches')sql";
constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
// Changes whenever another connection commits to the index.
constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kExists = "SELECT 1 FROM bundles WHERE checksum = ?1";
constexpr std::string_view kInsert = R"sql(INSERT OR REPLACE INTO bundles
                 (checksum, path, size, stored_at, last_verified, access_count, last_accessed)
                 VALUES (?1, ?2, ?3, ?4, ?4, 0, ?4))sql";
constexpr std::string_view kBundlesUp = R"sql(UPDATE cache_stats
                     SET value = value + 1, updated_at = ?1
                     WHERE key = 'total_bundles')sql";
constexpr std::string_view kBytesUp = R"sql(UPDATE cache_stats
                     SET value = value + ?1, updated_at = ?2
                     WHERE key = 'total_bytes')sql";
constexpr std::string_view kMarkVerified = "UPDATE bundles SET last_verified = ?1 WHERE checksum = ?2";
constexpr std::string_view kVerifications = R"sql(UPDATE cache_stats
                     SET value = value + 1, updated_at = ?1
                     WHERE key = 'total_verifications')sql";
constexpr std::string_view kDeleteRow = "DELETE FROM bundles WHERE checksum = ?1";
constexpr std::string_view kBundlesDown = R"sql(UPDATE cache_stats
                 SET value = value - 1, updated_at = ?1
                 WHERE key = 'total_bundles')sql";
constexpr std::string_view kBytesDown = R"sql(UPDATE cache_stats
                 SET value = value - ?1, updated_at = ?2
                 WHERE key = 'total_bytes')sql";
constexpr std::string_view kGcHistory = R"sql(INSERT INTO gc_history (run_at, bundles_removed, bytes_freed, duration_ms)
                 VALUES (?1, ?2, ?3, ?4))sql";
constexpr std::string_view kGcBundles = R"sql(UPDATE cache_stats
                 SET value = value - ?1, updated_at = ?2
                 WHERE key = 'total_bundles')sql";
constexpr std::string_view kGcBytes = R"sql(UPDATE cache_stats
                 SET value = value - ?1, updated_at = ?2
                 WHERE key = 'total_bytes')sql";

// A row for a bundle file found on disk when the index is made again.
constexpr std::string_view kRebuiltRow = R"sql(INSERT OR IGNORE INTO bundles
                 (checksum, path, size, stored_at, access_count)
                 VALUES (?1, ?2, ?3, ?4, 0))sql";

constexpr std::string_view kRefPut =
    "INSERT OR REPLACE INTO blob_refs (module_id, key, checksum) VALUES (?1, ?2, ?3)";
constexpr std::string_view kRefGet = "SELECT checksum FROM blob_refs WHERE module_id = ?1 AND key = ?2";
constexpr std::string_view kRefDelete = "DELETE FROM blob_refs WHERE module_id = ?1 AND key = ?2";
constexpr std::string_view kRefList = "SELECT key FROM blob_refs WHERE module_id = ?1 AND key >= ?2 ORDER BY key";
constexpr std::string_view kRefUsed = "SELECT 1 FROM blob_refs WHERE checksum = ?1 LIMIT 1";

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

void bind_one(core::sqlite::Statement& st, int i, std::int64_t v, SqliteResult<void>& r) {
  if (r) r = st.bind_int64(i, v);
}
void bind_one(core::sqlite::Statement& st, int i, std::string_view v, SqliteResult<void>& r) {
  if (r) r = st.bind_text(i, v);
}

// The connection's statements, each prepared on first use and kept. Keyed by the
// address of the constant SQL text. Used with the connection's lock held.
class Statements {
 public:
  explicit Statements(Database& db) : db_(db) {}

  template <class... Args>
  SqliteResult<core::sqlite::Statement*> bind(std::string_view sql, const Args&... args) {
    auto it = cache_.find(sql.data());
    if (it == cache_.end()) {
      auto st = db_.prepare(sql);
      if (!st) return std::unexpected(st.error());
      it = cache_.emplace(sql.data(), std::move(*st)).first;
    }
    auto& st = it->second;
    st.reset();
    st.clear_bindings();
    SqliteResult<void> r;
    int i = 0;
    (bind_one(st, ++i, args, r), ...);
    if (!r) return std::unexpected(r.error());
    return &st;
  }

 private:
  Database& db_;
  std::unordered_map<const char*, core::sqlite::Statement> cache_;
};

// Resets a statement when leaving scope, so no read transaction stays open behind it.
struct ResetAfter {
  core::sqlite::Statement* st;
  ~ResetAfter() { st->reset(); }
};

template <class... Args>
SqliteResult<void> exec(Statements& sql, std::string_view text, const Args&... args) {
  auto st = sql.bind(text, args...);
  if (!st) return std::unexpected(st.error());
  ResetAfter reset{*st};
  return (*st)->run();
}

// Whether the statement yields a row.
template <class... Args>
SqliteResult<bool> any_row(Statements& sql, std::string_view text, const Args&... args) {
  auto st = sql.bind(text, args...);
  if (!st) return std::unexpected(st.error());
  ResetAfter reset{*st};
  return (*st)->step();
}

BundleCacheError db_error(core::sqlite::SqliteError e) { return BundleCacheError::database(std::move(e)); }
BundleCacheError io_error(std::error_code ec) { return BundleCacheError::io(IoError(ec)); }
BundleCacheError errno_error() { return io_error(std::error_code(errno, std::generic_category())); }

// The extension rule of file names: after the last dot, none when the only dot leads.
struct NameParts {
  std::string_view stem;
  std::string_view extension;
  bool has_extension = false;
};
NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

// A name or path as a log line shows it: bytes that are not UTF-8 as \xhh, control
// characters escaped.
std::string shown(const fs::path& path) { return core::escape_control_chars(path.native()); }

std::int64_t seconds_of(const struct ::stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

// Writes all of `data` to a fresh staging file, synced; removes it on failure.
CacheResult<void> write_staging(const fs::path& staging, std::span<const std::uint8_t> data) {
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error());
  auto fail = [&] {
    auto e = errno_error();
    ::close(fd);
    ::unlink(staging.c_str());
    return std::unexpected(std::move(e));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    auto e = errno_error();
    ::unlink(staging.c_str());
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

bool is_valid_checksum(std::string_view checksum) {
  if (checksum.size() != 64) return false;
  for (const char c : checksum) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Bounds of the remembered blob references; past either, they are forgotten at once.
constexpr std::size_t kMaxRememberedRefs = 16384;
constexpr std::size_t kMaxRememberedRefBytes = std::size_t{4} << 20;
// Larger blobs are read on the blocking pool, so a worker never copies much.
constexpr std::uint64_t kDirectReadLimit = 256 * 1024;

// One map key per (module, key): the module's length first, so no two pairs meet.
std::string ref_slot(std::string_view module_id, std::string_view key) {
  std::string slot = std::to_string(module_id.size());
  slot += ':';
  slot.append(module_id);
  slot.append(key);
  return slot;
}

struct PendingAccess {
  std::int64_t count = 0;
  std::int64_t last = 0;
};

// Served reads are counted in the index at most this often: each write is a transaction,
// and one after every read took a core from the reads themselves.
constexpr auto kAccessWriteDelay = std::chrono::milliseconds(50);

// Ends a write's wait early once its cache is going (which writes what is pending itself).
struct AccessWake {
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;

  void wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kAccessWriteDelay, [this] { return closing; });
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
  }
};

}  // namespace

struct BundleCache::State {
  fs::path dir;
  fs::path staging_dir;
  std::mutex mutex;  // the one connection; held for a whole statement group, never across a wait
  Database db;
  Statements sql{db};
  // Which checksum a blob key names, as this connection last read or wrote it; valid
  // while `seen_data_version` says no other connection changed the index. Under `mutex`.
  std::unordered_map<std::string, std::string> refs;
  std::size_t ref_bytes = 0;
  std::int64_t seen_data_version = -1;
  // Blob reads served directly, not yet counted in the index.
  std::mutex access_mutex;
  std::unordered_map<std::string, PendingAccess> pending_accesses;
  std::int64_t pending_fetches = 0;
  bool access_write_queued = false;
  std::shared_ptr<AccessWake> access_wake = std::make_shared<AccessWake>();

  State(fs::path d, Database database)
      : dir(std::move(d)), staging_dir(dir / ".tmp"), db(std::move(database)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    access_wake->close();
    (void)write_access_records();
  }

  void remember_ref(std::string_view module_id, std::string_view key, const std::string& checksum) {
    auto slot = ref_slot(module_id, key);
    forget_ref(slot);
    if (refs.size() >= kMaxRememberedRefs || ref_bytes + slot.size() + checksum.size() > kMaxRememberedRefBytes) {
      refs.clear();
      ref_bytes = 0;
    }
    ref_bytes += slot.size() + checksum.size();
    refs.emplace(std::move(slot), checksum);
  }
  void forget_ref(const std::string& slot) {
    if (auto it = refs.find(slot); it != refs.end()) {
      ref_bytes -= it->first.size() + it->second.size();
      refs.erase(it);
    }
  }

  // The remembered checksum of a key, when the connection is free and nobody else wrote
  // the index since; none sends the caller the long way. Never waits for the lock.
  std::optional<std::string> remembered_ref(std::string_view module_id, std::string_view key) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto version = sql.bind(kDataVersion);
    if (!version) return std::nullopt;
    ResetAfter reset{*version};
    auto row = (*version)->step();
    if (!row || !*row) return std::nullopt;
    const auto now_version = (*version)->column_int64(0);
    if (now_version != seen_data_version) {
      refs.clear();
      ref_bytes = 0;
      seen_data_version = now_version;
      return std::nullopt;
    }
    auto it = refs.find(ref_slot(module_id, key));
    if (it == refs.end()) return std::nullopt;
    return it->second;
  }

  // Counts a directly served read; true when the caller must queue a write of the records.
  bool note_access(const std::string& checksum) {
    std::lock_guard lock(access_mutex);
    auto& access = pending_accesses[checksum];
    access.count += 1;
    access.last = unix_now();
    pending_fetches += 1;
    if (access_write_queued) return false;
    access_write_queued = true;
    return true;
  }

  // Writes the pending access records in one transaction. Records taken from memory are
  // gone whatever the outcome: they are counters and times, never what decides presence.
  // The database lock is taken before the records: a call that finds none pending still
  // returns only after a write that took them earlier has committed.
  CacheResult<void> write_access_records() {
    std::lock_guard lock(mutex);
    std::unordered_map<std::string, PendingAccess> taken;
    std::int64_t fetches = 0;
    {
      std::lock_guard access_lock(access_mutex);
      taken.swap(pending_accesses);
      fetches = std::exchange(pending_fetches, 0);
      access_write_queued = false;
    }
    if (fetches == 0) return {};
    auto write = [&]() -> SqliteResult<void> {
      std::int64_t last = 0;
      for (const auto& [checksum, access] : taken) {
        if (auto r = exec(sql, kTouchBy, access.count, access.last, std::string_view(checksum)); !r) return r;
        last = std::max(last, access.last);
      }
      return exec(sql, kFetchesBy, fetches, last);
    };
    return in_one_transaction(write);
  }

  // The write that starts the index's log (see finish_open).
  SqliteResult<void> start_log() {
    std::lock_guard lock(mutex);
    return core::sqlite::start_log(db);
  }

  // Rows and counters for the bundle files on disk, for an index made anew: what the old
  // one knew besides (accesses, verifications, blob references) is lost with it.
  CacheResult<std::uint64_t> rebuild_index() {
    struct Found {
      std::string checksum;
      std::int64_t size = 0;
      std::int64_t written = 0;
    };
    std::vector<Found> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(io_error(ec));
      const auto name = it->path().filename().native();
      const auto parts = split_name(name);
      if (!parts.has_extension || parts.extension != "kyrz" || !is_valid_checksum(parts.stem)) continue;
      struct ::stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      found.push_back({std::string(parts.stem), static_cast<std::int64_t>(st.st_size), seconds_of(st)});
    }
    if (ec) return std::unexpected(io_error(ec));
    const auto now = unix_now();
    std::lock_guard lock(mutex);
    auto written = in_one_transaction([&]() -> SqliteResult<void> {
      for (const auto& f : found) {
        const std::string path_text = core::lossy_utf8(path_of(f.checksum).native());
        if (auto r = exec(sql, kRebuiltRow, std::string_view(f.checksum), std::string_view(path_text), f.size,
                          f.written);
            !r) {
          return r;
        }
        if (auto r = exec(sql, kBundlesUp, now); !r) return r;
        if (auto r = exec(sql, kBytesUp, f.size, now); !r) return r;
      }
      return {};
    });
    if (!written) return std::unexpected(written.error());
    return found.size();
  }

  // `write`'s statements commit together or not at all. Under `mutex`.
  template <class F>
  CacheResult<void> in_one_transaction(F&& write) {
    if (auto r = exec(sql, kBegin); !r) return std::unexpected(db_error(r.error()));
    if (auto r = write(); !r) {
      (void)exec(sql, kRollback);
      return std::unexpected(db_error(r.error()));
    }
    if (auto r = exec(sql, kCommit); !r) {
      (void)exec(sql, kRollback);
      return std::unexpected(db_error(r.error()));
    }
    return {};
  }

  [[nodiscard]] fs::path path_of(std::string_view checksum) const {
    return dir / (std::string(checksum) + ".kyrz");
  }

  // Only a regular file is an entry: a link, FIFO or device planted at the name is not
  // followed or read, and the next store replaces it.
  static CacheResult<bool> entry_present(const fs::path& path) {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return std::unexpected(errno_error());
    }
    return S_ISREG(st.st_mode);
  }

  // Whether the entry's bytes hash to `checksum`; false also when it cannot be read.
  static bool entry_intact(const fs::path& path, std::string_view checksum) {
    core::security::Blake3Hasher hasher;
    if (!hasher.update_from_file(path, core::FollowLinks::No)) return false;
    return core::hex_encode(hasher.finalize()) == checksum;
  }

  CacheResult<std::optional<fs::path>> get(const std::string& checksum) {
    auto path = path_of(checksum);
    auto present = entry_present(path);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::nullopt;
    const auto now = unix_now();
    std::lock_guard lock(mutex);
    if (auto r = exec(sql, kTouch, now, std::string_view(checksum)); !r) return std::unexpected(db_error(r.error()));
    if (auto r = exec(sql, kFetches, now); !r) return std::unexpected(db_error(r.error()));
    return path;
  }

  CacheResult<void> mark_verified(const std::string& checksum) {
    const auto now = unix_now();
    std::lock_guard lock(mutex);
    if (auto r = exec(sql, kMarkVerified, now, std::string_view(checksum)); !r) {
      return std::unexpected(db_error(r.error()));
    }
    if (auto r = exec(sql, kVerifications, now); !r) return std::unexpected(db_error(r.error()));
    return {};
  }

  CacheResult<fs::path> store(const std::string& checksum, std::span<const std::uint8_t> data) {
    auto path = path_of(checksum);
    auto present = entry_present(path);
    if (!present) return std::unexpected(present.error());
    // An entry is kept only when its bytes are still the ones named: a truncated or
    // corrupted file would otherwise be trusted here and deleted later, with nothing
    // left to fetch it from.
    if (*present && entry_intact(path, checksum)) return path;
    auto digest = core::security::blake3_hex(data);
    if (digest != checksum) return std::unexpected(BundleCacheError::checksum_mismatch(checksum, std::move(digest)));
    if (*present) KYR_LOG_WARN(kLogTarget, "Replacing corrupted bundle cache entry", {{"checksum", checksum}});
    const auto staging = staging_dir / (core::Uuid::new_v4().to_string() + ".tmp");
    if (auto w = write_staging(staging, data); !w) return std::unexpected(w.error());
    const auto now = unix_now();
    const auto size = as_i64(data.size());
    const std::string path_text = core::lossy_utf8(path.native());
    // The file and its row appear together: a collection between the two would take an
    // uncounted file and leave a row for bytes that are gone.
    std::lock_guard lock(mutex);
    if (::rename(staging.c_str(), path.c_str()) != 0) {
      auto e = errno_error();
      ::unlink(staging.c_str());
      return std::unexpected(std::move(e));
    }
    auto existed = any_row(sql, kExists, std::string_view(checksum));
    const bool had_row = existed && *existed;  // a failed query counts as no row
    if (auto r = exec(sql, kInsert, std::string_view(checksum), std::string_view(path_text), size, now); !r) {
      return std::unexpected(db_error(r.error()));
    }
    if (!had_row) {
      if (auto r = exec(sql, kBundlesUp, now); !r) return std::unexpected(db_error(r.error()));
      if (auto r = exec(sql, kBytesUp, size, now); !r) return std::unexpected(db_error(r.error()));
    }
    return path;
  }

  CacheResult<void> remove(const std::string& checksum) {
    const auto path = path_of(checksum);
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(errno_error());
    }
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_error());
    const auto now = unix_now();
    std::lock_guard lock(mutex);
    if (auto r = exec(sql, kDeleteRow, std::string_view(checksum)); !r) return std::unexpected(db_error(r.error()));
    if (auto r = exec(sql, kBundlesDown, now); !r) return std::unexpected(db_error(r.error()));
    if (auto r = exec(sql, kBytesDown, as_i64(static_cast<std::uint64_t>(st.st_size)), now); !r) {
      return std::unexpected(db_error(r.error()));
    }
    return {};
  }

  CacheResult<std::optional<std::string>> blob_ref(std::string_view module_id, std::string_view key) {
    std::lock_guard lock(mutex);
    auto st = sql.bind(kRefGet, module_id, key);
    if (!st) return std::unexpected(db_error(st.error()));
    ResetAfter reset{*st};
    auto row = (*st)->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::nullopt;
    auto checksum = (*st)->column_text(0);
    if (is_valid_checksum(checksum)) remember_ref(module_id, key, checksum);
    return checksum;
  }

  BlobLookup lookup_blob(std::string_view module_id, std::string_view key) {
    BlobLookup out;
    auto ref = blob_ref(module_id, key);
    if (!ref) {
      out.kind = BlobLookup::Kind::CacheFailed;
      out.error = std::move(ref.error());
      return out;
    }
    if (!*ref) return out;
    out.checksum = std::move(**ref);
    if (auto bad = core::utf8_error_text(out.checksum)) {
      out.kind = BlobLookup::Kind::NotUtf8;
      out.text = std::move(*bad);
      return out;
    }
    if (!is_valid_checksum(out.checksum)) {
      out.kind = BlobLookup::Kind::CacheFailed;
      out.error = BundleCacheError::invalid_checksum(out.checksum);
      return out;
    }
    auto found = get(out.checksum);
    if (!found) {
      out.kind = BlobLookup::Kind::CacheFailed;
      out.error = std::move(found.error());
      return out;
    }
    if (!*found) {
      out.kind = BlobLookup::Kind::Missing;
      return out;
    }
    auto bytes = core::read_file_bounded<std::vector<std::uint8_t>>(**found, UINT64_MAX, core::FollowLinks::No);
    if (!bytes) {
      out.kind = BlobLookup::Kind::ReadFailed;
      out.text = bytes.error().to_string();
      return out;
    }
    out.kind = BlobLookup::Kind::Found;
    out.bytes = std::move(*bytes);
    return out;
  }

  // What became of one entry of a collection.
  struct Collected {
    std::optional<std::uint64_t> freed;  // the deleted file's size; none when kept
    std::string skipped;                 // why it cannot be collected; empty when it could
  };

  // One entry of a collection, under the lock so that a blob reference recorded before
  // the bytes either keeps the file or finds it gone and writes it again. The name comes
  // from the listing: what is at it is looked at, never followed or opened.
  CacheResult<Collected> collect(const fs::path& path, std::string_view stem,
                                 std::optional<std::chrono::system_clock::time_point> kept_from) {
    std::lock_guard lock(mutex);
    auto used = any_row(sql, kRefUsed, stem);
    if (!used) return std::unexpected(db_error(used.error()));
    if (*used) return Collected{};
    const auto reason = [] { return std::error_code(errno, std::generic_category()).message(); };
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Collected{};  // removed meanwhile
      return Collected{std::nullopt, reason()};
    }
    if (!S_ISREG(st.st_mode)) return Collected{std::nullopt, "not a regular file"};
    if (kept_from) {
      const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (written >= *kept_from) return Collected{};
    }
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return Collected{};
      return Collected{std::nullopt, reason()};
    }
    if (auto r = exec(sql, kDeleteRow, stem); !r) return std::unexpected(db_error(r.error()));
    return Collected{static_cast<std::uint64_t>(st.st_size), {}};
  }

  // An entry a collection leaves: one warning each run, and the run goes on, so that a
  // stray directory or name does not stop every later collection.
  static void skip_entry(const fs::path& path, std::string_view reason) {
    KYR_LOG_WARN(kLogTarget, "Skipping bundle cache entry that cannot be collected",
                 {{"entry", shown(path)}, {"reason", reason}});
  }

  CacheResult<GcResult> gc(const std::unordered_set<std::string>& active,
                           std::optional<std::chrono::system_clock::time_point> kept_from) {
    const auto start = std::chrono::steady_clock::now();
    GcResult result;
    auto scan = [&]() -> CacheResult<void> {
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) return std::unexpected(io_error(ec));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_error(ec));
        const auto path = it->path();
        const std::string name = path.filename().native();
        const auto parts = split_name(name);
        if (!parts.has_extension || parts.extension != "kyrz") continue;
        if (!core::is_valid_utf8(parts.stem)) {
          skip_entry(path, "name is not UTF-8");
          continue;
        }
        if (active.contains(std::string(parts.stem))) continue;
        auto done = collect(path, parts.stem, kept_from);
        if (!done) return std::unexpected(done.error());
        if (!done->skipped.empty()) {
          skip_entry(path, done->skipped);
          continue;
        }
        if (!done->freed) continue;
        result.bundles_removed += 1;
        result.bytes_freed += *done->freed;
      }
      if (ec) return std::unexpected(io_error(ec));
      return {};
    };
    auto scanned = scan();
    result.duration = std::chrono::steady_clock::now() - start;
    const auto now = unix_now();
    std::lock_guard lock(mutex);
    auto counters = [&]() -> SqliteResult<void> {
      if (auto r = exec(sql, kGcBundles, as_i64(result.bundles_removed), now); !r) return r;
      return exec(sql, kGcBytes, as_i64(result.bytes_freed), now);
    };
    if (!scanned) {
      // What was deleted stays deleted: the counters follow it even though the run failed.
      if (result.bundles_removed > 0) (void)in_one_transaction(counters);
      return std::unexpected(scanned.error());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(result.duration).count();
    // The run's row and the counters it adds to go in together.
    auto recorded = in_one_transaction([&]() -> SqliteResult<void> {
      if (auto r = exec(sql, kGcHistory, now, as_i64(result.bundles_removed), as_i64(result.bytes_freed),
                        static_cast<std::int64_t>(ms));
          !r) {
        return r;
      }
      return counters();
    });
    if (!recorded) return std::unexpected(recorded.error());
    return result;
  }
};

template <class T, class F>
boost::asio::awaitable<CacheResult<T>> BundleCache::blocking(F fn) {
  auto done = co_await core::run_blocking(pool_, std::move(fn));
  if (!done) co_return std::unexpected(BundleCacheError::io_other(done.error().to_string()));
  co_return std::move(*done);
}

namespace {

// Makes `path` a directory. Whatever else stands at the name (a file; with
// FollowLinks::No a link too) is moved aside first, with a warning, so that one stray
// entry does not keep the cache off for the whole run.
CacheResult<void> make_directory(const fs::path& path, core::FollowLinks follow) {
  struct ::stat st {};
  const int looked = follow == core::FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked == 0 && S_ISDIR(st.st_mode)) return {};
  if (looked != 0 && errno != ENOENT) return std::unexpected(errno_error());
  // Something there, or a link that leads nowhere.
  if (looked == 0 || core::path_exists(path, core::FollowLinks::No)) {
    auto aside = core::move_aside_damaged(path);
    if (!aside) return std::unexpected(BundleCacheError::io(IoError(aside.error().code(), aside.error().to_string())));
    KYR_LOG_WARN(kLogTarget, "Moved aside what stood where a bundle cache folder must be",
                 {{"path", shown(path)}, {"moved_to", shown(*aside)}});
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

// Why the index's files cannot be opened as a database without a look inside: one of
// them is a directory, FIFO, link or device (SQLite would follow it or block on it).
std::optional<std::string> index_not_a_file(const fs::path& index) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path part = index;
    part += suffix;
    struct ::stat st {};
    if (::lstat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return shown(part.filename()) + " is not a regular file";
  }
  return std::nullopt;
}

core::sqlite::SqliteResult<Database> open_index(const fs::path& path) {
  // A first start writes the index out whole, as the build made it, before it takes its name.
  auto made = core::sqlite::create_whole_from(path, fresh_cache_index_image());
  if (!made) return std::unexpected(made.error());
  auto db = Database::open(path, cache_index_options());
  if (!db) return std::unexpected(db.error());
  if (!*made) {
    if (auto r = apply_cache_index_schema(*db); !r) return std::unexpected(r.error());
  }
  return db;
}

// Moves the index and its log files aside together, so that they still open as one and
// no old log is replayed into the new index. Answers where the index (else its log) went.
CacheResult<fs::path> move_index_aside(const fs::path& index) {
  fs::path aside;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path part = index;
    part += suffix;
    if (!core::path_exists(part, core::FollowLinks::No)) continue;
    if (!aside.empty()) {
      fs::path beside = aside;
      beside += suffix;
      if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, beside.c_str(), RENAME_NOREPLACE) == 0) continue;
    }
    auto moved = core::move_aside_damaged(part);
    if (!moved) return std::unexpected(BundleCacheError::io(IoError(moved.error().code(), moved.error().to_string())));
    if (aside.empty()) aside = *moved;
  }
  return aside;
}

CacheResult<std::shared_ptr<BundleCache::State>> open_state(const fs::path& dir) {
  // The cache directory may be a link the operator made; its folder `.tmp` is the cache's own.
  if (auto r = make_directory(dir, core::FollowLinks::Yes); !r) return std::unexpected(r.error());
  if (auto r = make_directory(dir / ".tmp", core::FollowLinks::No); !r) return std::unexpected(r.error());
  const auto path = dir / "cache.db";
  auto damage = index_not_a_file(path);
  std::optional<Database> db;
  if (!damage) {
    auto opened = open_index(path);
    if (opened) {
      db.emplace(std::move(*opened));
    } else if (opened.error().damaged()) {
      damage = core::escape_control_chars(opened.error().to_string());
    } else {
      return std::unexpected(db_error(opened.error()));
    }
  }
  fs::path aside;
  if (damage) {
    // The index only records; the bundle files decide presence. A damaged one is kept
    // for a look and made again from the files, rather than turning the cache off.
    auto moved = move_index_aside(path);
    if (!moved) return std::unexpected(moved.error());
    aside = std::move(*moved);
    auto opened = open_index(path);
    if (!opened) return std::unexpected(db_error(opened.error()));
    db.emplace(std::move(*opened));
  }
  auto state = std::make_shared<BundleCache::State>(dir, std::move(*db));
  if (damage) {
    auto rebuilt = state->rebuild_index();
    if (!rebuilt) return std::unexpected(rebuilt.error());
    KYR_LOG_WARN(kLogTarget, "Bundle cache index was damaged; moved it aside and rebuilt it from the bundle files",
                 {{"path", shown(path)}, {"moved_to", shown(aside)}, {"error", *damage}, {"bundles", *rebuilt}});
  }

  // Staging files of interrupted stores. One that cannot go (a directory of that name,
  // say) must not keep the cache from opening.
  const auto staging = dir / ".tmp";
  std::error_code ec;
  if (!fs::exists(staging, ec)) return state;
  fs::directory_iterator it(staging, ec);
  if (ec) return std::unexpected(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    const auto name = it->path().filename().native();
    const auto parts = split_name(name);
    if (!parts.has_extension || parts.extension != "tmp") continue;
    if (::unlink(it->path().c_str()) != 0) {
      const std::error_code err(errno, std::generic_category());
      KYR_LOG_WARN(kLogTarget, "Failed to remove staging file",
                   {{"path", shown(it->path())}, {"error", err.message()}});
    }
  }
  if (ec) return std::unexpected(io_error(ec));
  return state;
}

}  // namespace

boost::asio::awaitable<CacheResult<std::shared_ptr<BundleCache>>> BundleCache::create(core::BlockingPool& pool,
                                                                                      fs::path cache_dir) {
  auto opening = start_open(pool, std::move(cache_dir));
  co_return co_await finish_open(pool, std::move(opening));
}

BundleCache::Opening BundleCache::start_open(core::BlockingPool& pool, fs::path cache_dir) {
  return Opening{core::start_blocking(pool, [dir = std::move(cache_dir)] { return open_state(dir); })};
}

boost::asio::awaitable<CacheResult<std::shared_ptr<BundleCache>>> BundleCache::finish_open(core::BlockingPool& pool,
                                                                                           Opening opening) {
  auto done = co_await opening.state.get();
  if (!done) co_return std::unexpected(BundleCacheError::io_other(done.error().to_string()));
  if (!*done) co_return std::unexpected(done->error());
  auto cache = std::shared_ptr<BundleCache>(new BundleCache(pool, std::move(**done)));
  // SQLite starts the index's log at its first write, syncing the log's new header and
  // the directory: started here, in the background, those syncs leave the path of the
  // first collection, which a host's start waits for. A write that comes first waits for
  // the lock; a refused job (the pool stopping) leaves the first write to do it.
  (void)pool.submit([weak = std::weak_ptr<State>(cache->state_)] {
    if (auto state = weak.lock()) (void)state->start_log();
  });
  co_return cache;
}

BundleCache::~BundleCache() = default;

const fs::path& BundleCache::cache_dir() const { return state_->dir; }
fs::path BundleCache::bundle_path(std::string_view checksum) const { return state_->path_of(checksum); }

boost::asio::awaitable<CacheResult<std::optional<fs::path>>> BundleCache::get(std::string checksum) {
  if (!is_valid_checksum(checksum)) co_return std::unexpected(BundleCacheError::invalid_checksum(checksum));
  auto job = [state = state_, checksum = std::move(checksum)] { return state->get(checksum); };
  co_return co_await blocking<std::optional<fs::path>>(std::move(job));
}

boost::asio::awaitable<CacheResult<bool>> BundleCache::has(std::string checksum) {
  auto found = co_await get(std::move(checksum));
  if (!found) co_return std::unexpected(found.error());
  co_return found->has_value();
}

boost::asio::awaitable<CacheResult<fs::path>> BundleCache::store(std::string checksum, core::services::BlobData data) {
  if (!is_valid_checksum(checksum)) co_return std::unexpected(BundleCacheError::invalid_checksum(checksum));
  if (!data) data = std::make_shared<const std::vector<std::uint8_t>>();
  auto job = [state = state_, checksum = std::move(checksum), data = std::move(data)] {
    return state->store(checksum, *data);
  };
  co_return co_await blocking<fs::path>(std::move(job));
}

boost::asio::awaitable<CacheResult<bool>> BundleCache::verify(std::string checksum) {
  auto found = co_await get(checksum);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(BundleCacheError::not_found(checksum));
  auto job = [path = **found]() -> CacheResult<std::string> {
    core::security::Blake3Hasher hasher;
    if (auto r = hasher.update_from_file(path, core::FollowLinks::No); !r) {
      return std::unexpected(BundleCacheError::io_other(r.error()));
    }
    return core::hex_encode(hasher.finalize());
  };
  auto digest = co_await blocking<std::string>(std::move(job));
  if (!digest) co_return std::unexpected(digest.error());
  if (*digest != checksum) co_return false;
  auto marked = co_await mark_verified(std::move(checksum));
  if (!marked) co_return std::unexpected(marked.error());
  co_return true;
}

boost::asio::awaitable<CacheResult<void>> BundleCache::mark_verified(std::string checksum) {
  if (!is_valid_checksum(checksum)) co_return std::unexpected(BundleCacheError::invalid_checksum(checksum));
  auto job = [state = state_, checksum = std::move(checksum)] { return state->mark_verified(checksum); };
  co_return co_await blocking<void>(std::move(job));
}

boost::asio::awaitable<CacheResult<void>> BundleCache::remove(std::string checksum) {
  if (!is_valid_checksum(checksum)) co_return std::unexpected(BundleCacheError::invalid_checksum(checksum));
  auto job = [state = state_, checksum = std::move(checksum)] { return state->remove(checksum); };
  co_return co_await blocking<void>(std::move(job));
}

boost::asio::awaitable<CacheResult<GcResult>> BundleCache::gc(
    std::unordered_set<std::string> active, std::optional<std::chrono::system_clock::time_point> kept_from) {
  auto job = [state = state_, active = std::move(active), kept_from] { return state->gc(active, kept_from); };
  co_return co_await blocking<GcResult>(std::move(job));
}

boost::asio::awaitable<CacheResult<void>> BundleCache::put_blob_ref(std::string module_id, std::string key,
                                                                    std::string checksum) {
  if (!is_valid_checksum(checksum)) co_return std::unexpected(BundleCacheError::invalid_checksum(checksum));
  auto job = [state = state_, module_id = std::move(module_id), key = std::move(key),
              checksum = std::move(checksum)]() -> CacheResult<void> {
    std::lock_guard lock(state->mutex);
    state->forget_ref(ref_slot(module_id, key));
    auto r = exec(state->sql, kRefPut, std::string_view(module_id), std::string_view(key), std::string_view(checksum));
    if (!r) return std::unexpected(db_error(r.error()));
    state->remember_ref(module_id, key, checksum);
    return {};
  };
  co_return co_await blocking<void>(std::move(job));
}

boost::asio::awaitable<CacheResult<std::optional<std::string>>> BundleCache::get_blob_ref(std::string module_id,
                                                                                         std::string key) {
  auto job = [state = state_, module_id = std::move(module_id), key = std::move(key)] {
    return state->blob_ref(module_id, key);
  };
  co_return co_await blocking<std::optional<std::string>>(std::move(job));
}

boost::asio::awaitable<CacheResult<BlobLookup>> BundleCache::lookup_blob(std::string module_id, std::string key) {
  auto job = [state = state_, module_id = std::move(module_id), key = std::move(key)]() -> CacheResult<BlobLookup> {
    return state->lookup_blob(module_id, key);
  };
  co_return co_await blocking<BlobLookup>(std::move(job));
}

std::optional<std::vector<std::uint8_t>> BundleCache::read_blob_now(std::string_view module_id, std::string_view key) {
  auto checksum = state_->remembered_ref(module_id, key);
  if (!checksum) return std::nullopt;
  const auto path = state_->path_of(*checksum);
  // Only a regular file read whole from the page cache; anything else (a link, a FIFO, a
  // file being replaced, bytes on disk) takes the long way, which has the words for it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kDirectReadLimit) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    iovec part{bytes.data() + done, bytes.size() - done};
    const ssize_t n = ::preadv2(fd, &part, 1, static_cast<off_t>(done), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  if (state_->note_access(*checksum)) {
    // Written a moment later, with the reads that come meanwhile.
    auto job = [weak = std::weak_ptr<State>(state_), wake = state_->access_wake] {
      wake->wait();
      if (auto state = weak.lock()) (void)state->write_access_records();
    };
    // Refused only while shutting down: the records are then written when the cache goes.
    if (!pool_.submit(std::move(job))) {
      std::lock_guard lock(state_->access_mutex);
      state_->access_write_queued = false;
    }
  }
  return bytes;
}

boost::asio::awaitable<CacheResult<void>> BundleCache::write_access_records() {
  auto job = [state = state_] { return state->write_access_records(); };
  co_return co_await blocking<void>(std::move(job));
}

boost::asio::awaitable<CacheResult<bool>> BundleCache::delete_blob_ref(std::string module_id, std::string key) {
  auto job = [state = state_, module_id = std::move(module_id), key = std::move(key)]() -> CacheResult<bool> {
    std::lock_guard lock(state->mutex);
    state->forget_ref(ref_slot(module_id, key));
    auto r = exec(state->sql, kRefDelete, std::string_view(module_id), std::string_view(key));
    if (!r) return std::unexpected(db_error(r.error()));
    return state->db.changes() > 0;
  };
  co_return co_await blocking<bool>(std::move(job));
}

boost::asio::awaitable<CacheResult<bool>> BundleCache::has_blob_ref(std::string module_id, std::string key) {
  auto job = [state = state_, module_id = std::move(module_id), key = std::move(key)]() -> CacheResult<bool> {
    std::lock_guard lock(state->mutex);
    auto r = any_row(state->sql, kRefGet, std::string_view(module_id), std::string_view(key));
    if (!r) return std::unexpected(db_error(r.error()));
    return *r;
  };
  co_return co_await blocking<bool>(std::move(job));
}

boost::asio::awaitable<CacheResult<std::vector<std::string>>> BundleCache::list_blob_refs(std::string module_id,
                                                                                         std::string prefix) {
  auto job = [state = state_, module_id = std::move(module_id),
              prefix = std::move(prefix)]() -> CacheResult<std::vector<std::string>> {
    std::lock_guard lock(state->mutex);
    // Keys compare as bytes (BINARY collation), so the matches form one run from the
    // prefix on; no LIKE, whose wildcards would be read from the prefix.
    auto st = state->sql.bind(kRefList, std::string_view(module_id), std::string_view(prefix));
    if (!st) return std::unexpected(db_error(st.error()));
    ResetAfter reset{*st};
    std::vector<std::string> keys;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(db_error(row.error()));
      if (!*row) break;
      auto key = (*st)->column_text(0);
      if (!key.starts_with(prefix)) break;
      keys.push_back(std::move(key));
    }
    return keys;
  };
  co_return co_await blocking<std::vector<std::string>>(std::move(job));
}

}  // namespace kyr::host
