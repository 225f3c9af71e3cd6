#include "core/services/sqlite_local_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/security/crypto_random.hpp"
#include "core/sqlite/sqlite.hpp"

namespace kyr::core::services {

namespace fs = std::filesystem;
using sqlite::SqliteError;
using sqlite::Statement;

namespace {

// The statements the connection keeps prepared, one slot each.
enum class Sql : std::size_t { Get, Set, Delete, Exists, ListAll, ListPrefix, ScanAll, ScanPrefix, Clear, Count };

constexpr std::array<std::string_view, static_cast<std::size_t>(Sql::Count)> kSql = {
    "SELECT value FROM kv WHERE key = ?1",
    "INSERT INTO kv (key, value) VALUES (?1, ?2)\nON CONFLICT(key) DO UPDATE SET value = ?2",
    "DELETE FROM kv WHERE key = ?1",
    "SELECT 1 FROM kv WHERE key = ?1",
    "SELECT key FROM kv ORDER BY key",
    "SELECT key FROM kv WHERE key LIKE ?1 ORDER BY key",
    "SELECT key, value FROM kv ORDER BY key",
    "SELECT key, value FROM kv WHERE key LIKE ?1 ORDER BY key",
    "DELETE FROM kv",
};

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv (\n"
    "    key TEXT PRIMARY KEY NOT NULL,\n"
    "    value BLOB NOT NULL\n"
    ")";

constexpr std::string_view kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

CoreError failure(std::string_view what, const std::string& cause) {
  return CoreError::runtime(fmt::format("{}: {}", what, cause));
}

CoreError failure(std::string_view what, const SqliteError& cause) { return failure(what, cause.to_string()); }

// Hands the statement back clean for its next use, whatever path the caller leaves by.
class Lease {
 public:
  explicit Lease(Statement& statement) : statement_(statement) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    statement_.reset();
    statement_.clear_bindings();
  }
  Statement* operator->() { return &statement_; }

 private:
  Statement& statement_;
};

// Binds ?1 (and ?2 when a value is given) and runs the statement to its end.
sqlite::SqliteResult<void> run_bound(Lease& stmt, std::string_view key, const LocalValue* value = nullptr) {
  if (auto bound = stmt->bind_text(1, key); !bound) return bound;
  if (value != nullptr) {
    if (auto bound = stmt->bind_blob(2, *value); !bound) return bound;
  }
  return stmt->run();
}

// Percent-encodes every byte outside [A-Za-z0-9._+-], so the text is one plain file name.
std::string path_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' ||
                       b == '_' || b == '+' || b == '-';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string os_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Creates `path` 0600 when missing, or sets an existing file to 0600; 0 or the errno.
// No link is followed and a FIFO is not waited on. A name SQLite refuses by itself (a
// NUL byte in it, a directory there) is left to SQLite and its error text.
int make_private_file(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return errno == EISDIR ? 0 : errno;
  struct stat st {};
  int code = 0;
  if (::fstat(fd, &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    code = EINVAL;
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    code = errno;
  }
  ::close(fd);
  return code;
}

// SQLite's own text of an open failure, without the wrapper's path prefix.
std::string open_error_text(const fs::path& path, const SqliteError& error) {
  const std::string prefix = path.string() + ": ";
  const std::string& message = error.message();
  return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

sqlite::OpenOptions open_options() {
  sqlite::OpenOptions options;
  options.create = true;
  options.serialized = false;  // the store's mutex serialises every use
  options.uri = true;
  options.wal = false;  // set with synchronous below, as one batch
  options.busy_timeout = std::chrono::milliseconds(5000);
  return options;
}

}  // namespace

struct SqliteLocalStore::Connection {
  explicit Connection(sqlite::Database database) : db(std::move(database)) {}

  // The prepared statement of `which`, compiled on first use.
  sqlite::SqliteResult<Statement*> statement(Sql which) {
    auto& slot = statements[static_cast<std::size_t>(which)];
    if (!slot) {
      auto prepared = db.prepare(kSql[static_cast<std::size_t>(which)]);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      slot.emplace(std::move(*prepared));
    }
    return &*slot;
  }

  std::mutex mutex;
  // Set when a job failed while holding the mutex; the store then refuses every call.
  bool poisoned = false;
  sqlite::Database db;
  // Declared after `db`, so finalized before the connection closes.
  std::array<std::optional<Statement>, static_cast<std::size_t>(Sql::Count)> statements;
};

Result<fs::path> local_store_path(const fs::path& dir, const ModuleId& id) {
  const std::pair<std::string_view, std::string_view> parts[] = {{"name", id.name}, {"version", id.version}};
  for (const auto& [what, text] : parts) {
    if (text.empty() || text == "." || text == "..") {
      return fail(CoreError::runtime(
          fmt::format("Module id unfit for a local store path: its {} is empty, '.' or '..'", what)));
    }
  }
  return dir / local_store_dir_name(id.name, id.version) / kLocalStoreFileName;
}

std::string local_store_dir_name(std::string_view name, std::string_view version) {
  return path_component(name) + "@" + path_component(version);
}

namespace {

// The newer of a database's own change time and its WAL's: committed rows may still lie
// in the WAL alone.
std::optional<std::int64_t> store_age_key(const fs::path& db) {
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto when = [](const struct stat& s) { return std::int64_t{s.st_mtim.tv_sec} * 1'000'000'000 + s.st_mtim.tv_nsec; };
  std::int64_t newest = when(st);
  const fs::path wal = db.string() + "-wal";
  if (::lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode)) newest = std::max(newest, when(st));
  return newest;
}

void remove_store_files(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(db.string() + suffix, ec);
  }
}

}  // namespace

std::size_t adopt_instance_stores(const fs::path& store_path) {
  const fs::path dir = store_path.parent_path();
  if (is_link(dir)) return 0;
  std::vector<std::pair<std::int64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".db") continue;
    if (auto age = store_age_key(path)) found.emplace_back(*age, path);
  }
  if (found.empty() || (found.size() == 1 && found.front().second == store_path)) return 0;
  // The newest wins (by change time, then by name, so the choice is the same each time).
  std::sort(found.begin(), found.end());
  const fs::path winner = found.back().second;
  std::size_t moved = 0;
  if (winner != store_path) {
    remove_store_files(store_path);
    // The WAL moves with its database (SQLite finds it by name); the index is rebuilt.
    const fs::path wal = winner.string() + "-wal";
    if (::rename(winner.c_str(), store_path.c_str()) != 0) return 0;
    if (!is_link(wal)) (void)::rename(wal.c_str(), (store_path.string() + "-wal").c_str());
    std::error_code removed;
    fs::remove(winner.string() + "-shm", removed);
    moved = 1;
  }
  for (std::size_t i = 0; i + 1 < found.size(); ++i) {
    if (found[i].second != store_path) remove_store_files(found[i].second);
  }
  return moved + found.size() - 1;
}

std::vector<std::string> collect_local_stores(const fs::path& dir, const std::set<std::string>& kept) {
  std::vector<std::string> removed;
  if (is_link(dir)) return removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code kind;
    // Only what the stores make: a module version's directory, never a link.
    if (kept.contains(name) || name.find('@') == std::string::npos || !it->is_directory(kind) || it->is_symlink(kind)) {
      continue;
    }
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (!gone) removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

SqliteLocalStore::SqliteLocalStore(std::shared_ptr<Connection> conn, const security::ValueKey& key, BlockingPool& pool)
    : conn_(std::move(conn)), key_(key), strand_(BlockingStrand::create(pool)) {}

Result<std::shared_ptr<SqliteLocalStore>> SqliteLocalStore::open(const fs::path& path, const security::ValueKey& key,
                                                                 BlockingPool* pool) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    // The directory and the file are named after the module: never follow a link there.
    if (!ec && is_link(parent)) ec = std::error_code(ELOOP, std::generic_category());
    // A module's rows are its own: no other user lists or opens them.
    if (!ec && ::chmod(parent.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) {
      return fail(CoreError::runtime(
          fmt::format("Failed to create local_store directory {}: {}", parent.string(), ec.message())));
    }
  }
  if (is_link(path)) {
    return fail(
        CoreError::runtime(fmt::format("Failed to open local store at {}: {}", path.string(), os_error_text(ELOOP))));
  }
  // SQLite would create the file 0644 (and its journal files with the file's mode):
  // the file is made first, or narrowed, to 0600.
  if (const int code = make_private_file(path); code != 0) {
    return fail(
        CoreError::runtime(fmt::format("Failed to open local store at {}: {}", path.string(), os_error_text(code))));
  }
  auto db = sqlite::Database::open(path, open_options());
  if (!db) {
    return fail(CoreError::runtime(
        fmt::format("Failed to open local store at {}: {}", path.string(), open_error_text(path, db.error()))));
  }
  if (auto ok = db->execute_script(kPragmas); !ok) return fail(failure("Failed to set SQLite pragmas", ok.error()));
  if (auto ok = db->execute_script(kCreateTable); !ok) return fail(failure("Failed to create kv table", ok.error()));
  auto conn = std::make_shared<Connection>(std::move(*db));
  return std::make_shared<SqliteLocalStore>(std::move(conn), key, pool ? *pool : shared_blocking_pool());
}

Result<std::shared_ptr<SqliteLocalStore>> SqliteLocalStore::open_in_memory(BlockingPool* pool) {
  auto db = sqlite::Database::open(":memory:", open_options());
  if (!db) return fail(failure("Failed to open in-memory store", open_error_text(":memory:", db.error())));
  if (auto ok = db->execute_script(kCreateTable); !ok) return fail(failure("Failed to create kv table", ok.error()));
  // Rows that never leave the process still get a key of their own, never a built-in one.
  auto key = security::random_array<security::kValueKeyLen>();
  if (!key) return fail(failure("Failed to open in-memory store", key.error().to_string()));
  auto conn = std::make_shared<Connection>(std::move(*db));
  return std::make_shared<SqliteLocalStore>(std::move(conn), *key, pool ? *pool : shared_blocking_pool());
}

template <class T, class Body>
boost::asio::awaitable<Result<T>> SqliteLocalStore::on_connection(std::shared_ptr<Connection> conn,
                                                                  std::shared_ptr<BlockingStrand> strand, Body body) {
  auto job = [conn = std::move(conn), body = std::move(body)]() mutable -> Result<T> {
    // The job lets go of the connection before its caller resumes, so a store whose
    // owner drops it right after is closed then, not later on a pool thread.
    const auto held = std::move(conn);
    std::lock_guard lock(held->mutex);
    if (held->poisoned) {
      return fail(CoreError::runtime("Lock poisoned: poisoned lock: another task failed inside"));
    }
    // Cleared only when the body returns; an exception leaves the store refusing.
    held->poisoned = true;
    auto result = body(*held);
    held->poisoned = false;
    return result;
  };
  auto joined = co_await run_blocking(*strand, std::move(job));
  if (!joined) co_return fail(failure("spawn_blocking failed", joined.error().to_string()));
  co_return std::move(*joined);
}

boost::asio::awaitable<Result<std::optional<LocalValue>>> SqliteLocalStore::get(std::string_view key) {
  const security::ValueKey cipher_key = key_;
  auto body = [key = std::string(key)](Connection& c) -> Result<std::optional<LocalValue>> {
    auto statement = c.statement(Sql::Get);
    if (!statement) return fail(failure("Prepare failed", statement.error()));
    Lease stmt(**statement);
    if (auto bound = stmt->bind_text(1, key); !bound) return fail(failure("LocalStore get failed", bound.error()));
    auto row = stmt->step();
    if (!row) return fail(failure("LocalStore get failed", row.error()));
    if (!*row) return std::optional<LocalValue>{};
    return std::optional<LocalValue>(stmt->column_blob(0));
  };
  auto stored = co_await on_connection<std::optional<LocalValue>>(conn_, strand_, std::move(body));
  if (!stored || !stored->has_value()) co_return stored;
  auto plain = security::decrypt_value(cipher_key, **stored);
  if (!plain) co_return fail(failure("Decryption failed", plain.error().to_string()));
  co_return std::optional<LocalValue>(std::move(*plain));
}

boost::asio::awaitable<Result<void>> SqliteLocalStore::set(std::string_view key, LocalValue value) {
  auto sealed = security::encrypt_value(key_, value);
  if (!sealed) co_return fail(failure("Encryption failed", sealed.error().to_string()));
  auto body = [key = std::string(key), sealed = std::move(*sealed)](Connection& c) -> Result<void> {
    auto statement = c.statement(Sql::Set);
    if (!statement) return fail(failure("LocalStore set failed", statement.error()));
    Lease stmt(**statement);
    if (auto ran = run_bound(stmt, key, &sealed); !ran) return fail(failure("LocalStore set failed", ran.error()));
    return {};
  };
  co_return co_await on_connection<void>(conn_, strand_, std::move(body));
}

boost::asio::awaitable<Result<bool>> SqliteLocalStore::delete_key(std::string_view key) {
  auto body = [key = std::string(key)](Connection& c) -> Result<bool> {
    auto statement = c.statement(Sql::Delete);
    if (!statement) return fail(failure("LocalStore delete failed", statement.error()));
    Lease stmt(**statement);
    if (auto ran = run_bound(stmt, key); !ran) return fail(failure("LocalStore delete failed", ran.error()));
    return c.db.changes() != 0;
  };
  co_return co_await on_connection<bool>(conn_, strand_, std::move(body));
}

boost::asio::awaitable<Result<bool>> SqliteLocalStore::exists(std::string_view key) {
  auto body = [key = std::string(key)](Connection& c) -> Result<bool> {
    auto statement = c.statement(Sql::Exists);
    if (!statement) return fail(failure("Prepare failed", statement.error()));
    Lease stmt(**statement);
    if (auto bound = stmt->bind_text(1, key); !bound) return fail(failure("LocalStore exists failed", bound.error()));
    auto row = stmt->step();
    if (!row) return fail(failure("LocalStore exists failed", row.error()));
    return *row;
  };
  co_return co_await on_connection<bool>(conn_, strand_, std::move(body));
}

namespace {

// Reads every row of a key listing (`with_values` false) or a scan. An empty prefix
// selects all rows; any other is a LIKE pattern with "%" appended.
template <class Row, class Conn>
Result<std::vector<Row>> read_rows(Conn& c, Sql all, Sql with_prefix, const std::string& prefix) {
  auto statement = c.statement(prefix.empty() ? all : with_prefix);
  if (!statement) return fail(failure("Prepare failed", statement.error()));
  Lease stmt(**statement);
  if (!prefix.empty()) {
    if (auto bound = stmt->bind_text(1, prefix + "%"); !bound) return fail(failure("Query failed", bound.error()));
  }
  // LIKE reads the pattern and each key only up to a NUL, so a prefix holding one
  // selects too much: every key whose text before the NUL matches. Those rows are a
  // superset of the keys that begin with the prefix byte for byte, which are kept.
  const bool holds_nul = prefix.find('\0') != std::string::npos;
  std::vector<Row> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(failure("Row read failed", row.error()));
    if (!*row) return rows;
    auto key = stmt->column_text(0);
    if (holds_nul && !key.starts_with(prefix)) continue;
    if constexpr (std::is_same_v<Row, std::string>) {
      rows.push_back(std::move(key));
    } else {
      rows.emplace_back(std::move(key), stmt->column_blob(1));
    }
  }
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>>> SqliteLocalStore::list_keys(std::string_view prefix) {
  auto body = [prefix = std::string(prefix)](Connection& c) {
    return read_rows<std::string>(c, Sql::ListAll, Sql::ListPrefix, prefix);
  };
  co_return co_await on_connection<std::vector<std::string>>(conn_, strand_, std::move(body));
}

boost::asio::awaitable<Result<std::vector<LocalEntry>>> SqliteLocalStore::scan(std::string_view prefix) {
  const security::ValueKey cipher_key = key_;
  auto body = [prefix = std::string(prefix)](Connection& c) {
    return read_rows<LocalEntry>(c, Sql::ScanAll, Sql::ScanPrefix, prefix);
  };
  auto rows = co_await on_connection<std::vector<LocalEntry>>(conn_, strand_, std::move(body));
  if (!rows) co_return rows;
  for (auto& [key, value] : *rows) {
    auto plain = security::decrypt_value(cipher_key, value);
    if (!plain) co_return fail(failure("Decryption failed", plain.error().to_string()));
    value = std::move(*plain);
  }
  co_return rows;
}

boost::asio::awaitable<Result<void>> SqliteLocalStore::put_batch(std::span<const LocalEntry> entries) {
  std::vector<LocalEntry> sealed;
  sealed.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    auto encrypted = security::encrypt_value(key_, value);
    if (!encrypted) co_return fail(failure("Encryption failed", encrypted.error().to_string()));
    sealed.emplace_back(key, std::move(*encrypted));
  }
  auto body = [sealed = std::move(sealed)](Connection& c) -> Result<void> {
    auto tx = sqlite::Transaction::begin(c.db, sqlite::Transaction::Mode::Deferred);
    if (!tx) return fail(failure("Begin transaction failed", tx.error()));
    // Leaving without commit rolls the whole batch back.
    for (const auto& [key, value] : sealed) {
      auto statement = c.statement(Sql::Set);
      if (!statement) return fail(failure("LocalStore put_batch failed", statement.error()));
      Lease stmt(**statement);
      if (auto ran = run_bound(stmt, key, &value); !ran) {
        return fail(failure("LocalStore put_batch failed", ran.error()));
      }
    }
    if (auto committed = tx->commit(); !committed) return fail(failure("Commit failed", committed.error()));
    return {};
  };
  co_return co_await on_connection<void>(conn_, strand_, std::move(body));
}

boost::asio::awaitable<Result<std::uint64_t>> SqliteLocalStore::delete_batch(std::span<const std::string> keys) {
  auto body = [keys = std::vector<std::string>(keys.begin(), keys.end())](Connection& c) -> Result<std::uint64_t> {
    auto tx = sqlite::Transaction::begin(c.db, sqlite::Transaction::Mode::Deferred);
    if (!tx) return fail(failure("Begin transaction failed", tx.error()));
    std::uint64_t removed = 0;
    for (const auto& key : keys) {
      auto statement = c.statement(Sql::Delete);
      if (!statement) return fail(failure("LocalStore delete_batch failed", statement.error()));
      Lease stmt(**statement);
      if (auto ran = run_bound(stmt, key); !ran) return fail(failure("LocalStore delete_batch failed", ran.error()));
      removed += static_cast<std::uint64_t>(c.db.changes());
    }
    if (auto committed = tx->commit(); !committed) return fail(failure("Commit failed", committed.error()));
    return removed;
  };
  co_return co_await on_connection<std::uint64_t>(conn_, strand_, std::move(body));
}

boost::asio::awaitable<Result<void>> SqliteLocalStore::clear() {
  auto body = [](Connection& c) -> Result<void> {
    auto statement = c.statement(Sql::Clear);
    if (!statement) return fail(failure("LocalStore clear failed", statement.error()));
    Lease stmt(**statement);
    if (auto ran = stmt->run(); !ran) return fail(failure("LocalStore clear failed", ran.error()));
    return {};
  };
  co_return co_await on_connection<void>(conn_, strand_, std::move(body));
}

}  // namespace kyr::core::services
