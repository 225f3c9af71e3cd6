#pragma once
// A thin RAII layer over the SQLite C library.
//
// Values from outside only ever reach SQL as bound parameters of prepared
// statements; execute_script is for fixed text written in our own code (schemas).
// A Database and the statements prepared from it are used by one thread at a time;
// run_blocking (blocking_pool.hpp) moves that work onto the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kyr::core::sqlite {

class SqliteError {
 public:
  enum class Kind {
    Open,        // the database file could not be opened or created
    Pragma,      // a connection setting (journal mode, PRAGMA, busy timeout) failed
    Prepare,     // the SQL text did not compile
    Bind,        // a parameter could not be bound (unknown name, index out of range)
    Step,        // executing a statement or script failed
    Constraint,  // a UNIQUE, NOT NULL, CHECK or FOREIGN KEY constraint refused a change
    Busy,        // the database stayed locked for the whole busy timeout
    Misuse,      // the wrapper was used wrongly (for example two statements in one prepare)
  };

  SqliteError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The extended SQLite result code (SQLITE_CONSTRAINT_UNIQUE, ...).
  [[nodiscard]] int code() const { return code_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // The message alone: it is SQLite's own text for failures reported by the library
  // ("UNIQUE constraint failed: t.k"), which callers embed in their own templates.
  [[nodiscard]] std::string to_string() const { return message_; }
  // The file is not a database, or its pages are corrupt (SQLITE_NOTADB, SQLITE_CORRUPT):
  // no retry on it helps.
  [[nodiscard]] bool damaged() const;
  // Kind name, code and message, for diagnostics.
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] static std::string_view kind_name(Kind kind);

 private:
  Kind kind_;
  int code_;
  std::string message_;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

// One "PRAGMA name = value" setting. Both parts are checked to be plain words or
// numbers before they are put into the statement text.
struct Pragma {
  std::string name;
  std::string value;
};

struct OpenOptions {
  bool create = true;      // create the file when missing
  bool read_only = false;
  // SQLite's own per-connection mutex; a caller that serialises every use of the
  // connection itself may go without it.
  bool serialized = true;
  bool uri = false;  // accept "file:" URI names
  bool wal = true;         // journal_mode = WAL (in-memory databases keep their own mode)
  std::chrono::milliseconds busy_timeout{5000};
  std::vector<Pragma> pragmas;  // applied in order after the journal mode
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQL (?1, ?2 ...); names include their
  // prefix character (":id", "@id", "$id").
  SqliteResult<void> bind_null(int index);
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_double(int index, double value);
  SqliteResult<void> bind_text(int index, std::string_view value);
  SqliteResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  SqliteResult<void> bind_null(std::string_view name);
  SqliteResult<void> bind_int64(std::string_view name, std::int64_t value);
  SqliteResult<void> bind_double(std::string_view name, double value);
  SqliteResult<void> bind_text(std::string_view name, std::string_view value);
  SqliteResult<void> bind_blob(std::string_view name, std::span<const std::uint8_t> value);
  [[nodiscard]] int parameter_count() const;

  // Runs to the next row: true when a row is available, false when done.
  SqliteResult<bool> step();
  // Steps until done, discarding any rows (INSERT, UPDATE, DELETE, DDL).
  SqliteResult<void> run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();
  void clear_bindings();

  // Columns of the current row, numbered from 0. An index outside the row reads as NULL.
  [[nodiscard]] int column_count() const;
  [[nodiscard]] ColumnType column_type(int index) const;
  [[nodiscard]] bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }
  [[nodiscard]] std::int64_t column_int64(int index) const;
  [[nodiscard]] double column_double(int index) const;
  [[nodiscard]] std::string column_text(int index) const;
  [[nodiscard]] std::vector<std::uint8_t> column_blob(int index) const;
  // The same without a copy: valid until the statement steps, resets or is finalized.
  [[nodiscard]] std::string_view column_text_view(int index) const;
  [[nodiscard]] std::span<const std::uint8_t> column_blob_view(int index) const;
  [[nodiscard]] std::string column_name(int index) const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  SqliteResult<int> parameter_index(std::string_view name) const;
  SqliteResult<void> check_bind(int rc, int index) const;
  [[nodiscard]] bool valid_column(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
};

// Library-wide settings; run by every entry point here before SQLite's first use.
void configure_library();

class Database {
 public:
  // Opens (and by default creates) the file, then sets the busy timeout, the journal
  // mode and the given PRAGMAs. ":memory:" opens a private in-memory database. A path
  // holding a NUL byte is refused (SQLite would open the name cut short at it). The
  // error's message is "<path>: <SQLite's text>".
  static SqliteResult<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Compiles exactly one statement.
  SqliteResult<Statement> prepare(std::string_view sql);
  // Runs fixed SQL text holding any number of statements, without parameters.
  SqliteResult<void> execute_script(std::string_view sql);

  [[nodiscard]] std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  SqliteResult<void> configure(const OpenOptions& options);

  sqlite3* db_ = nullptr;
};

// A transaction that rolls back when it goes out of scope without commit().
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };

  // Immediate takes the write lock at BEGIN, so a writer waits (busy timeout) there
  // rather than failing later when a read lock would have to be upgraded.
  static SqliteResult<Transaction> begin(Database& db, Mode mode = Mode::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // When COMMIT fails and SQLite keeps the transaction open (a busy database, a
  // deferred constraint), the transaction stays active and is rolled back later.
  SqliteResult<void> commit();
  SqliteResult<void> rollback();
  [[nodiscard]] bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace kyr::core::sqlite
