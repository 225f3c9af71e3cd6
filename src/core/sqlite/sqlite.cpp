#include "core/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/sqlite/batched_wal_vfs.hpp"
#include "core/sqlite/page_cache.hpp"

namespace kyr::core::sqlite {

namespace {

using Kind = SqliteError::Kind;

// What went wrong matters more to callers than where: a constraint or a busy
// database gets its own kind whichever call reported it.
Kind classify(int rc, Kind where) {
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT: return Kind::Constraint;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Kind::Busy;
    case SQLITE_MISUSE: return Kind::Misuse;
    default: return where;
  }
}

SqliteError error_from(sqlite3* db, int rc, Kind where) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError(classify(rc, where), rc, msg != nullptr ? msg : sqlite3_errstr(rc));
}

SqliteError misuse(std::string message) { return SqliteError(Kind::Misuse, SQLITE_MISUSE, std::move(message)); }

// Runs fixed SQL with sqlite3_exec; its own error text is more precise than errmsg.
SqliteResult<void> exec(sqlite3* db, const std::string& sql, Kind where) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string message = err != nullptr ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return std::unexpected(SqliteError(classify(rc, where), rc, std::move(message)));
}

bool is_word(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool is_integer(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Pragma names may carry a schema ("main.cache_size"); values are words or integers.
bool valid_pragma(const Pragma& p) {
  std::string_view name = p.name;
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    if (!is_word(name.substr(0, dot))) return false;
    name = name.substr(dot + 1);
  }
  return is_word(name) && (is_word(p.value) || is_integer(p.value));
}

// SQLite makes a new database 0644 (less the umask) and its -wal and -shm with the
// database's bits: made here first as 0600, all three stay the owner's. One an older
// build left open to others is narrowed, logs included. Only real files of the default
// VFS; whatever fails here is for SQLite's own open to report. A file that exists is
// never opened here: closing any descriptor of a database drops every POSIX lock this
// process holds on it, and another connection would then rebuild the -shm under the
// mappings of the others.
void keep_files_private(const std::filesystem::path& path, bool create) {
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || std::string_view(vfs->zName).substr(0, 4) != "unix") return;
  if (path.empty() || path == ":memory:") return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string part = path.native() + suffix;
    // A device or FIFO at the name is SQLite's to refuse.
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        (void)::chmod(part.c_str(), st.st_mode & 0700);
      }
      continue;
    }
    if (!create || *suffix != '\0') continue;
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CREAT | O_EXCL,
                          0600);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

std::string_view SqliteError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Open: return "Open";
    case Kind::Pragma: return "Pragma";
    case Kind::Prepare: return "Prepare";
    case Kind::Bind: return "Bind";
    case Kind::Step: return "Step";
    case Kind::Constraint: return "Constraint";
    case Kind::Busy: return "Busy";
    case Kind::Misuse: return "Misuse";
  }
  return "Unknown";
}

bool SqliteError::damaged() const {
  const int primary = code_ & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::string SqliteError::debug_string() const {
  return fmt::format("{}(code {}): {}", kind_name(kind_), code_, message_);
}

namespace {

// SQLite's in-memory journals grow in blocks of 1 KiB and free them all when a
// savepoint ends: each page a write under a savepoint touches costs several blocks.
// Each thread keeps a few freed ones for the next savepoint instead of handing them
// back to malloc. Everything else goes to malloc as SQLite's own allocator would.
constexpr int kJournalBlock = 1024;
constexpr unsigned kBlocksKept = 256;

// Trivially destructible, so a free during thread exit still finds it.
struct KeptBlocks {
  void* blocks[kBlocksKept];
  unsigned count;
  bool closed;
};
thread_local KeptBlocks t_kept{};

// Hands the kept blocks back when the thread ends.
struct KeptBlocksDrain {
  ~KeptBlocksDrain() {
    while (t_kept.count > 0) std::free(t_kept.blocks[--t_kept.count]);
    t_kept.closed = true;
  }
};
thread_local KeptBlocksDrain t_drain;

std::size_t g_block_usable = 0;  // what malloc gives for a journal block

void* sqlite_malloc(int n) {
  if (n == kJournalBlock && t_kept.count > 0) return t_kept.blocks[--t_kept.count];
  return std::malloc(static_cast<std::size_t>(n));
}

void sqlite_free(void* p) {
  if (p == nullptr) return;
  if (!t_kept.closed && t_kept.count < kBlocksKept && malloc_usable_size(p) == g_block_usable) {
    if (t_kept.count == 0) (void)&t_drain;  // the drain exists once this thread keeps any
    t_kept.blocks[t_kept.count++] = p;
    return;
  }
  std::free(p);
}

void* sqlite_realloc(void* p, int n) { return std::realloc(p, static_cast<std::size_t>(n)); }
int sqlite_size(void* p) { return p == nullptr ? 0 : static_cast<int>(malloc_usable_size(p)); }
int sqlite_roundup(int n) { return (n + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

}  // namespace

void configure_library() {
  // Once, before anything initializes the library.
  static const bool configured = [] {
    // Nothing here reads SQLite's memory statistics, and keeping them takes a global
    // lock on every allocation.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (void* probe = std::malloc(kJournalBlock)) {
      g_block_usable = malloc_usable_size(probe);
      std::free(probe);
      static const sqlite3_mem_methods methods{sqlite_malloc, sqlite_free,    sqlite_realloc, sqlite_size,
                                               sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};
      (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    }
    install_page_cache();
    // Registering a VFS initializes the library: configuration goes first.
    install_batched_wal_vfs();
    return true;
  }();
  (void)configured;
}

// ---- Database ----

SqliteResult<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(SqliteError(Kind::Open, SQLITE_CANTOPEN,
                                       fmt::format("{}: path contains a NUL byte", path.string())));
  }
  int flags = (options.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX) | SQLITE_OPEN_EXRESCODE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  configure_library();
  if (!options.read_only && !options.uri) keep_files_private(path, options.create);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle exists (and must be closed) even when opening failed.
  Database db(raw);
  if (rc != SQLITE_OK) {
    auto err = error_from(raw, rc, Kind::Open);
    return std::unexpected(SqliteError(Kind::Open, err.code(),
                                       fmt::format("{}: {}", path.string(), err.message())));
  }
  if (auto ok = db.configure(options); !ok) return std::unexpected(std::move(ok.error()));
  return db;
}

SqliteResult<void> Database::configure(const OpenOptions& options) {
  sqlite3_extended_result_codes(db_, 1);
  const auto timeout_ms = std::clamp<std::chrono::milliseconds::rep>(options.busy_timeout.count(), 0, INT_MAX);
  if (const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout_ms)); rc != SQLITE_OK) {
    return std::unexpected(error_from(db_, rc, Kind::Pragma));
  }
  if (options.wal && !options.read_only) {
    auto stmt = prepare("PRAGMA journal_mode = WAL");
    if (!stmt) return std::unexpected(SqliteError(Kind::Pragma, stmt.error().code(), stmt.error().message()));
    auto row = stmt->step();
    if (!row) return std::unexpected(SqliteError(classify(row.error().code(), Kind::Pragma), row.error().code(),
                                                 row.error().message()));
    const std::string mode = *row ? stmt->column_text(0) : std::string();
    // In-memory and temporary databases have no file and keep the "memory" mode;
    // a file database that refuses WAL must not be used as if it had it.
    const char* file = sqlite3_db_filename(db_, "main");
    const bool has_file = file != nullptr && file[0] != '\0';
    if (has_file && mode != "wal") {
      return std::unexpected(SqliteError(Kind::Pragma, SQLITE_ERROR,
                                         fmt::format("journal mode is {}, WAL could not be set", mode)));
    }
  }
  for (const auto& pragma : options.pragmas) {
    if (!valid_pragma(pragma)) {
      return std::unexpected(SqliteError(Kind::Pragma, SQLITE_MISUSE,
                                         fmt::format("invalid PRAGMA setting: {} = {}", pragma.name, pragma.value)));
    }
    auto stmt = prepare(fmt::format("PRAGMA {} = {}", pragma.name, pragma.value));
    SqliteResult<void> ran = stmt ? stmt->run() : SqliteResult<void>(std::unexpected(stmt.error()));
    if (!ran) {
      const auto& e = ran.error();
      return std::unexpected(SqliteError(classify(e.code(), Kind::Pragma), e.code(),
                                         fmt::format("PRAGMA {} = {}: {}", pragma.name, pragma.value, e.message())));
    }
  }
  return {};
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until the last statement is finalized, so a Statement
// that outlives its Database stays safe to destroy.
Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteResult<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(misuse("database is closed"));
  if (sql.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(misuse("SQL text too long"));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc, Kind::Prepare));
  Statement stmt(raw);
  if (raw == nullptr) return std::unexpected(misuse("no SQL statement to prepare"));
  // A second statement in the text would be silently ignored; refuse it. The rest
  // may still hold blanks and comments, which compile to no statement.
  const size_t used = static_cast<size_t>(tail - sql.data());
  if (used < sql.size()) {
    const std::string_view rest = sql.substr(used);
    sqlite3_stmt* extra = nullptr;
    const int rc2 = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), 0, &extra, nullptr);
    const bool more = rc2 != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) return std::unexpected(misuse("more than one SQL statement in prepare; use execute_script"));
  }
  return stmt;
}

SqliteResult<void> Database::execute_script(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(misuse("database is closed"));
  return exec(db_, std::string(sql), Kind::Step);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
bool Database::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SqliteResult<void> Statement::check_bind(int rc, int index) const {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) {
    return std::unexpected(SqliteError(Kind::Bind, rc,
                                       fmt::format("parameter index {} out of range (statement has {})", index,
                                                   sqlite3_bind_parameter_count(stmt_))));
  }
  return std::unexpected(error_from(sqlite3_db_handle(stmt_), rc, Kind::Bind));
}

SqliteResult<int> Statement::parameter_index(std::string_view name) const {
  const std::string n(name);
  const int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) return std::unexpected(SqliteError(Kind::Bind, SQLITE_RANGE, fmt::format("no parameter named {}", n)));
  return index;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

SqliteResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index), index); }

SqliteResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), index);
}

SqliteResult<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), index);
}

SqliteResult<void> Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind SQL NULL; an empty text must stay a text.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
}

SqliteResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // Likewise an empty blob: bind_blob with no data would store NULL.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0), index);
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT), index);
}

SqliteResult<void> Statement::bind_null(std::string_view name) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(std::move(i.error()));
  return bind_null(*i);
}
SqliteResult<void> Statement::bind_int64(std::string_view name, std::int64_t value) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(std::move(i.error()));
  return bind_int64(*i, value);
}
SqliteResult<void> Statement::bind_double(std::string_view name, double value) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(std::move(i.error()));
  return bind_double(*i, value);
}
SqliteResult<void> Statement::bind_text(std::string_view name, std::string_view value) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(std::move(i.error()));
  return bind_text(*i, value);
}
SqliteResult<void> Statement::bind_blob(std::string_view name, std::span<const std::uint8_t> value) {
  auto i = parameter_index(name);
  if (!i) return std::unexpected(std::move(i.error()));
  return bind_blob(*i, value);
}

SqliteResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from(sqlite3_db_handle(stmt_), rc, Kind::Step));
}

SqliteResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The code sqlite3_reset returns repeats the last step's failure, already reported.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::valid_column(int index) const { return index >= 0 && index < sqlite3_data_count(stmt_); }

ColumnType Statement::column_type(int index) const {
  if (!valid_column(index)) return ColumnType::Null;
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const {
  return valid_column(index) ? sqlite3_column_int64(stmt_, index) : 0;
}

double Statement::column_double(int index) const {
  return valid_column(index) ? sqlite3_column_double(stmt_, index) : 0.0;
}

std::string Statement::column_text(int index) const { return std::string(column_text_view(index)); }

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto view = column_blob_view(index);
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

std::string_view Statement::column_text_view(int index) const {
  if (!valid_column(index)) return {};
  const auto* p = sqlite3_column_text(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);  // after column_text: the size of that form
  return p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

std::span<const std::uint8_t> Statement::column_blob_view(int index) const {
  if (!valid_column(index)) return {};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return p != nullptr ? std::span<const std::uint8_t>(p, static_cast<size_t>(n)) : std::span<const std::uint8_t>();
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : std::string();
}

// ---- Transaction ----

SqliteResult<Transaction> Transaction::begin(Database& db, Mode mode) {
  if (db.handle() == nullptr) return std::unexpected(misuse("database is closed"));
  const char* sql = "BEGIN DEFERRED";
  switch (mode) {
    case Mode::Deferred: sql = "BEGIN DEFERRED"; break;
    case Mode::Immediate: sql = "BEGIN IMMEDIATE"; break;
    case Mode::Exclusive: sql = "BEGIN EXCLUSIVE"; break;
  }
  if (auto ok = exec(db.handle(), sql, Kind::Step); !ok) return std::unexpected(std::move(ok.error()));
  return Transaction(db.handle());
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) (void)rollback();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)rollback();
}

SqliteResult<void> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(misuse("transaction is no longer active"));
  auto ok = exec(db_, "COMMIT", Kind::Step);
  // SQLite ends the transaction on most COMMIT failures but keeps it open on some
  // (SQLITE_BUSY); only the connection knows which happened.
  if (ok || sqlite3_get_autocommit(db_) != 0) db_ = nullptr;
  return ok;
}

SqliteResult<void> Transaction::rollback() {
  if (db_ == nullptr) return std::unexpected(misuse("transaction is no longer active"));
  auto ok = exec(db_, "ROLLBACK", Kind::Step);
  if (ok || sqlite3_get_autocommit(db_) != 0) db_ = nullptr;
  return ok;
}

}  // namespace kyr::core::sqlite
