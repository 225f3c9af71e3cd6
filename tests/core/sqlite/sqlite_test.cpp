#include "core/sqlite/sqlite.hpp"
#include "core/sqlite/create_whole.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/async/blocking_pool.hpp"

namespace kyr::core::sqlite {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

class SqliteTest : public ::testing::Test {
 protected:
  // The directory comes from a call that can fail, so it is made here, where a fatal assertion
  // stops the test body from running, and not in a constructor.
  void SetUp() override {
    auto dir = TempDir::create("kyr-sqlite-");
    ASSERT_TRUE(dir) << dir.error().to_string();
    dir_.emplace(std::move(*dir));
  }

  std::filesystem::path db_path() const { return dir_->path() / "test.db"; }

  // Opens the same file each time and creates it if absent. Two calls in one test therefore give
  // two connections to one database, which the locking test needs.
  Database open(OpenOptions options = {}) {
    auto db = Database::open(db_path(), options);
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
  }

  // Reads column 0 of the first row as text whatever its stored type, so callers compare numbers
  // as strings: a count of 2 comes back as "2". The query must yield at least one row.
  static std::string query_text(Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().to_string();
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->column_text(0);
  }

  // A fatal assertion in a helper returns from the helper alone. The calling test is marked failed
  // but runs on, so a later mismatch may only be an effect of the script that failed here.
  static void exec(Database& db, std::string_view sql) {
    auto ok = db.execute_script(sql);
    ASSERT_TRUE(ok) << ok.error().to_string();
  }

  // A database made whole at db_path(): in WAL, holding the row 7, no sibling left.
  void expect_made_whole(const SqliteResult<bool>& made) {
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE(*made);
    // Links are not followed, so even a dangling link left under the sibling's name would count as
    // present.
    EXPECT_FALSE(path_exists(dir_->path() / "test.db.new", FollowLinks::No));
    auto db = open();
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(db, "SELECT k FROM t"), "7");
  }

  // Empty until SetUp fills it. As a fixture member it outlives the locals of a test body, so the
  // connections a test opened are closed before the directory object goes.
  std::optional<TempDir> dir_;
};

TEST_F(SqliteTest, OpenSetsWalBusyTimeoutAndPragmas) {
  OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(1234);
  // The names and values are given as words, but SQLite reports some settings as numbers: NORMAL
  // reads back as 1 and MEMORY as 2. The third name also shows that one schema prefix is accepted.
  options.pragmas = {{"synchronous", "NORMAL"}, {"cache_size", "-128000"}, {"main.temp_store", "MEMORY"}};
  auto db = open(options);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(db, "PRAGMA busy_timeout"), "1234");
  EXPECT_EQ(query_text(db, "PRAGMA synchronous"), "1");
  EXPECT_EQ(query_text(db, "PRAGMA cache_size"), "-128000");
  EXPECT_EQ(query_text(db, "PRAGMA temp_store"), "2");

  // A later PRAGMA overrides the busy timeout, as the node databases do.
  options.pragmas = {{"busy_timeout", "10000"}};
  auto again = open(options);
  EXPECT_EQ(query_text(again, "PRAGMA busy_timeout"), "10000");

  // An in-memory database cannot use WAL. SQLite keeps its journal mode at "memory", and open must
  // take that answer as success.
  auto memory = Database::open(":memory:");
  ASSERT_TRUE(memory) << memory.error().to_string();
  EXPECT_EQ(query_text(*memory, "PRAGMA journal_mode"), "memory");
}

TEST_F(SqliteTest, PragmaSettingsThatAreNotWordsAreRefused) {
  // Each entry breaks the accepted form in its own way: a second statement in the value, one in
  // the name, no name, two dots in the name, a doubled sign, a quoted value.
  const Pragma bad[] = {
      {"synchronous", "NORMAL; DROP TABLE t"}, {"synchronous; DROP TABLE t", "1"}, {"", "1"}, {"a.b.c", "1"},
      {"cache_size", "--1"}, {"journal_mode", "'wal'"},
  };
  {
    // The table must exist before the loop, or the check at the end could not tell a DROP that ran
    // from one that was refused.
    auto db = open();
    exec(db, "CREATE TABLE t(x)");
  }
  for (const auto& pragma : bad) {
    OpenOptions options;
    options.pragmas = {pragma};
    auto db = Database::open(db_path(), options);
    ASSERT_FALSE(db) << pragma.name << " = " << pragma.value;
    // The kind matters as well as the failure: a setting handed to SQLite and rejected there as
    // bad SQL could surface as another kind.
    EXPECT_EQ(db.error().kind(), SqliteError::Kind::Pragma);
  }
  auto db = open();
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
}

TEST_F(SqliteTest, OpenFailuresAreErrors) {
  // SQLite creates a missing file but not missing directories, so this open has to fail. The
  // message must name the path, or the caller could not tell which database was meant.
  auto missing_dir = Database::open(dir_->path() / "no" / "such" / "x.db");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), SqliteError::Kind::Open);
  EXPECT_NE(missing_dir.error().to_string().find("x.db"), std::string::npos);

  // A read-only open must not create the file, so an absent database is an error and the path
  // stays empty.
  OpenOptions read_only;
  read_only.read_only = true;
  auto absent = Database::open(db_path(), read_only);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), SqliteError::Kind::Open);
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

// A new database is made whole, in WAL mode, with what `fill` wrote; a failed fill
// leaves nothing at either name; anything already at the name is left to the caller.
TEST_F(SqliteTest, CreateWholeMakesANewDatabaseOrLeavesTheNameAlone) {
  const auto fill = [](Database& db) { return db.execute_script("CREATE TABLE t(k); INSERT INTO t VALUES (7);"); };
  auto made = create_whole(db_path(), {}, fill);
  expect_made_whole(made);
  // There now: not made again, and what it holds stays.
  made = create_whole(db_path(), {}, [](Database&) -> SqliteResult<void> {
    // The name is taken, so the callback must never run. Were it called, the test would fail even
    // though the callback itself returns success.
    ADD_FAILURE() << "filled a database that was there";
    return {};
  });
  // Two separate answers: the call succeeded, and it made nothing. A database that is already
  // there is not an error.
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  {
    auto db = open();
    EXPECT_EQ(query_text(db, "SELECT k FROM t"), "7");
  }

  const auto other = dir_->path() / "other.db";
  // The script fails while the new database is being filled, so neither the final name nor the
  // ".new" sibling may remain.
  made = create_whole(other, {}, [](Database& db) { return db.execute_script("NOT SQL"); });
  ASSERT_FALSE(made);
  EXPECT_FALSE(path_exists(other, FollowLinks::No));
  EXPECT_FALSE(path_exists(dir_->path() / "other.db.new", FollowLinks::No));

  // A dangling link at the name is not replaced.
  const auto link = dir_->path() / "link.db";
  // The link's target does not exist, so a check that follows links would take the name for free.
  // The last expectation shows that nothing was created through the link either.
  std::filesystem::create_symlink(dir_->path() / "nowhere.db", link);
  made = create_whole(link, {}, fill);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_FALSE(path_exists(dir_->path() / "nowhere.db", FollowLinks::No));
}

TEST_F(SqliteTest, CreateWholeFromACopyMakesTheSameDatabase) {
  const auto original = dir_->path() / "original.db";
  ASSERT_TRUE(create_whole(original, {}, [](Database& db) {
    return db.execute_script("CREATE TABLE t(k); INSERT INTO t VALUES (7);");
  }));
  // Only the main file's bytes are read. The copy can hold the row 7 only if creation left it in
  // that file and not in a separate log.
  auto image = read_file<Bytes>(original, FollowLinks::No);
  ASSERT_TRUE(image);

  auto made = create_whole_from(db_path(), *image);
  expect_made_whole(made);
  {
    auto db = open();
    // This second row marks the database as used: if it were made again from the image, the count
    // at the end would be 1 and not 2.
    exec(db, "INSERT INTO t VALUES (8)");
  }
  // There now (a link at the name too): left as it is.
  const auto link = dir_->path() / "link.db";
  std::filesystem::create_symlink(dir_->path() / "nowhere.db", link);
  for (const auto& taken : {db_path(), link}) {
    made = create_whole_from(taken, *image);
    ASSERT_TRUE(made) << taken;
    EXPECT_FALSE(*made) << taken;
  }
  EXPECT_FALSE(path_exists(dir_->path() / "nowhere.db", FollowLinks::No));
  {
    auto db = open();
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "2");
  }

  // Bytes that are no database make nothing at all.
  const auto other = dir_->path() / "other.db";
  // No bytes, a block of zeros, and the true beginning of a database cut off after 15 bytes. The
  // last shows that a correct start is not enough.
  for (const Bytes& bad : {Bytes{}, Bytes(4096, 0), Bytes(image->begin(), image->begin() + 15)}) {
    made = create_whole_from(other, bad);
    EXPECT_FALSE(made) << bad.size();
    EXPECT_FALSE(path_exists(other, FollowLinks::No));
    EXPECT_FALSE(path_exists(dir_->path() / "other.db.new", FollowLinks::No));
  }
}

// However a database is made, it and its log files are the owner's alone (SQLite makes
// them 0644 less the umask); one an older build left open to others is narrowed, logs
// included, when it is opened again.
TEST_F(SqliteTest, DatabaseFilesAreTheOwnersAlone) {
  const auto fill = [](Database& db) { return db.execute_script("CREATE TABLE t(k); INSERT INTO t VALUES (7);"); };
  const auto image_source = dir_->path() / "image.db";
  ASSERT_TRUE(create_whole(image_source, {}, fill));
  const auto image = read_file<Bytes>(image_source, FollowLinks::No).value();
  // Lists the mode of the database and its two log files, such as "opened.db 0600". A file that is
  // absent gives a "missing" entry instead of being skipped, so the comparison fails with its
  // name. The mask drops the file type bits and keeps the permissions.
  const auto modes = [](const std::filesystem::path& db) {
    std::vector<std::string> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::path part = db;
      part += suffix;
      struct stat st {};
      out.push_back(::lstat(part.c_str(), &st) == 0 ? fmt::format("{} {:04o}", part.filename().native(), st.st_mode & 07777)
                                                    : part.filename().native() + " missing");
    }
    return out;
  };
  const auto private_modes = [](const std::string& name) {
    return std::vector<std::string>{name + " 0600", name + "-wal 0600", name + "-shm 0600"};
  };
  const struct {
    const char* how;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"opened", [](const auto&) {}},
      {"made whole", [&](const auto& path) { ASSERT_TRUE(create_whole(path, {}, fill)); }},
      {"made from an image", [&](const auto& path) { ASSERT_TRUE(create_whole_from(path, image)); }},
  };
  // The first case prepares nothing, so the open below creates the file itself. The other two open
  // a file that was already made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const auto path = dir_->path() / (std::string(c.how) + ".db");
    c.make(path);
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    // A write makes sure both log files exist. The connection then stays open for the rest of the
    // pass, because SQLite normally removes them when the last connection closes.
    exec(*db, "CREATE TABLE IF NOT EXISTS w(x); INSERT INTO w VALUES (1);");
    EXPECT_EQ(modes(path), private_modes(path.filename().native()));

    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::path part = path;
      part += suffix;
      // Widens all three files while the first connection still holds them, so the second open
      // meets existing logs and has to narrow those as well as the database.
      ASSERT_EQ(::chmod(part.c_str(), 0644), 0) << part;
    }
    auto again = Database::open(path);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(modes(path), private_modes(path.filename().native()));
  }
}

// The log's first frame is written, the version and the rows stay as they were.
TEST_F(SqliteTest, StartLogWritesTheFirstFrameAndChangesNothing) {
  ASSERT_TRUE(create_whole(db_path(), {}, [](Database& db) {
    return db.execute_script("CREATE TABLE t(k); INSERT INTO t VALUES (7); PRAGMA user_version = 3;");
  }));
  const auto wal = dir_->path() / "test.db-wal";
  auto db = open();
  // Reading first shows the row is there and that a read alone puts nothing in the log, so any
  // growth measured later comes from start_log.
  EXPECT_EQ(query_text(db, "SELECT k FROM t"), "7");
  std::error_code ec;
  // The log may not exist yet, and an absent one counts as empty.
  const auto before = std::filesystem::exists(wal) ? std::filesystem::file_size(wal, ec) : 0;
  EXPECT_EQ(before, 0U);
  auto started = start_log(db);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_GT(std::filesystem::file_size(wal, ec), 0U);
  EXPECT_EQ(query_text(db, "PRAGMA user_version"), "3");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "1");
}

TEST_F(SqliteTest, BoundValuesRoundTrip) {
  auto db = open();
  // Column x has no declared type, so SQLite applies no conversion and keeps each value in the
  // type it was bound with. A TEXT column would turn the integers into strings.
  exec(db, "CREATE TABLE v(id INTEGER PRIMARY KEY, x)");
  const std::string injection = "x'); DROP TABLE v; --";
  const struct {
    Value value;
    const char* sql_type;
  } cases[] = {
      {std::monostate{}, "null"},
      {std::int64_t{0}, "integer"},
      {std::numeric_limits<std::int64_t>::min(), "integer"},
      {std::numeric_limits<std::int64_t>::max(), "integer"},
      {-2.5, "real"},
      {std::string(), "text"},
      {std::string("h\xc3\xa9llo"), "text"},
      {std::string("a\0b", 3), "text"},
      {injection, "text"},
      {Bytes{}, "blob"},
      {Bytes{0, 1, 0, 255, 0}, "blob"},
  };
  // Mixes a named and a numbered parameter: ":id" comes first and takes index 1, and "?2" is index
  // 2. The id is bound by name below and the value by position.
  auto insert = db.prepare("INSERT INTO v(id, x) VALUES (:id, ?2)");
  ASSERT_TRUE(insert) << insert.error().to_string();
  auto select = db.prepare("SELECT x, typeof(x) FROM v WHERE id = ?");
  ASSERT_TRUE(select) << select.error().to_string();
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    ASSERT_TRUE(insert->bind_int64(":id", id));
    // Picks the bind call from the type the variant holds. With if constexpr only the matching
    // branch is compiled for each type, so no value is converted on its way in.
    const auto bound = std::visit(
        [&](const auto& v) -> SqliteResult<void> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) return insert->bind_null(2);
          else if constexpr (std::is_same_v<T, std::int64_t>) return insert->bind_int64(2, v);
          else if constexpr (std::is_same_v<T, double>) return insert->bind_double(2, v);
          else if constexpr (std::is_same_v<T, std::string>) return insert->bind_text(2, v);
          else return insert->bind_blob(2, v);
        },
        c.value);
    ASSERT_TRUE(bound) << bound.error().to_string();
    ASSERT_TRUE(insert->run());
    // SQLite refuses to bind to a statement that has been stepped and not reset, so both
    // statements are reset before their next round of binds.
    insert->reset();

    select->reset();
    ASSERT_TRUE(select->bind_int64(1, id));
    auto row = select->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(select->column_text(1), c.sql_type) << "row " << id;
    Value read;
    // Reads with the accessor for the type SQLite reports, not the one expected, so a value stored
    // under the wrong type lands in another alternative of the variant.
    switch (select->column_type(0)) {
      case ColumnType::Null: read = std::monostate{}; break;
      case ColumnType::Integer: read = select->column_int64(0); break;
      case ColumnType::Float: read = select->column_double(0); break;
      case ColumnType::Text: read = select->column_text(0); break;
      case ColumnType::Blob: read = select->column_blob(0); break;
    }
    // Variants are equal only if they hold the same alternative and the same value. Null, empty
    // text and an empty blob are thus three different results, and text with a zero byte inside
    // must keep its full length of 3.
    EXPECT_EQ(read, c.value) << "row " << id;
  }
  // The text that looks like SQL was stored, not run.
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM v"), std::to_string(id));
}

TEST_F(SqliteTest, StatementMisuseIsReported) {
  auto db = open();
  exec(db, "CREATE TABLE t(k TEXT)");
  const struct {
    const char* sql;
    SqliteError::Kind kind;
  } bad_prepares[] = {
      {"SELEC 1", SqliteError::Kind::Prepare},
      {"SELECT * FROM missing", SqliteError::Kind::Prepare},
      {"SELECT 1; SELECT 2", SqliteError::Kind::Misuse},
      {"SELECT 1; DROP TABLE t", SqliteError::Kind::Misuse},
      {"   ", SqliteError::Kind::Misuse},
  };
  for (const auto& c : bad_prepares) {
    auto stmt = db.prepare(c.sql);
    ASSERT_FALSE(stmt) << c.sql;
    EXPECT_EQ(stmt.error().kind(), c.kind) << c.sql << ": " << stmt.error().to_string();
  }
  // The table is still there, so the DROP behind the first SELECT was refused along with it and
  // never ran.
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
  // A tail holding only a comment has no second statement in it, so it is accepted.
  EXPECT_TRUE(db.prepare("SELECT 1; -- trailing comment"));

  auto stmt = db.prepare("INSERT INTO t VALUES (:k)");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->parameter_count(), 1);
  // SQLite numbers parameters from 1, so with one parameter index 2 is the first one out of range.
  auto out_of_range = stmt->bind_text(2, "x");
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().kind(), SqliteError::Kind::Bind);
  auto unknown = stmt->bind_text(":nope", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), SqliteError::Kind::Bind);

  // Columns outside the current row read as NULL instead of undefined memory.
  auto select = db.prepare("SELECT 7");
  ASSERT_TRUE(select);
  EXPECT_EQ(select->column_type(0), ColumnType::Null);  // before the first step
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_int64(0), 7);
  // The row has one column, at index 0. Index 1 is just past it and -1 just before it, so both
  // ends of the range are covered.
  EXPECT_EQ(select->column_type(1), ColumnType::Null);
  EXPECT_EQ(select->column_text(-1), "");
}

TEST_F(SqliteTest, ConstraintViolationIsAnError) {
  auto db = open();
  // SQLite allows NULL in a primary key that is not an INTEGER one, so NOT NULL has to be spelled
  // out for the second case to fail.
  exec(db, "CREATE TABLE u(k TEXT PRIMARY KEY NOT NULL, n INTEGER CHECK (n > 0))");
  auto insert = db.prepare("INSERT INTO u(k, n) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_text(1, "a"));
  ASSERT_TRUE(insert->bind_int64(2, 1));
  ASSERT_TRUE(insert->run());
  insert->reset();

  const struct {
    std::optional<std::string> key;
    std::int64_t n;
    // The extended result code. All three cases share the kind Constraint, and this code tells
    // which sort of constraint failed.
    int code;
    const char* message;
  } cases[] = {
      {"a", 1, SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: u.k"},
      {std::nullopt, 1, SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: u.k"},
      {"b", 0, SQLITE_CONSTRAINT_CHECK, "CHECK constraint failed: n > 0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.key ? insert->bind_text(1, *c.key) : insert->bind_null(1));
    ASSERT_TRUE(insert->bind_int64(2, c.n));
    auto ran = insert->run();
    // The reset comes before the checks so the statement is ready for the next case. The error in
    // the result must keep its code and message across it.
    insert->reset();
    ASSERT_FALSE(ran) << c.message;
    EXPECT_EQ(ran.error().kind(), SqliteError::Kind::Constraint);
    EXPECT_EQ(ran.error().code(), c.code);
    EXPECT_EQ(ran.error().to_string(), c.message);
  }
  // The statement is usable again after a failure.
  ASSERT_TRUE(insert->bind_text(1, "c"));
  ASSERT_TRUE(insert->bind_int64(2, 3));
  EXPECT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);
  // The rows "a" and "c": none of the three refused inserts left anything behind.
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM u"), "2");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = open();
  exec(db, "CREATE TABLE t(x INTEGER)");
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    exec(db, "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(db.in_transaction());
  }
  // Leaving the block without a commit ran the destructor, which rolled the insert back.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "0");

  {
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    exec(db, "INSERT INTO t VALUES (2)");
    // A transaction cannot be opened inside another.
    auto nested = Transaction::begin(db);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().to_string(), "cannot start a transaction within a transaction");
    Transaction moved = std::move(*tx);
    // Moving hands over the duty to finish the transaction. If the old object stayed active, two
    // objects would try to end the same one.
    EXPECT_FALSE(tx->active());
    ASSERT_TRUE(moved.commit());
    // The first commit ended the transaction, so a second one is reported as an error.
    EXPECT_FALSE(moved.commit());
  }
  EXPECT_EQ(query_text(db, "SELECT group_concat(x) FROM t"), "2");

  {
    auto tx = Transaction::begin(db);
    exec(db, "INSERT INTO t VALUES (3)");
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "1");
}

TEST_F(SqliteTest, FailedCommitLeavesTransactionToBeRolledBack) {
  OpenOptions options;
  // SQLite normally leaves foreign keys unenforced unless a connection asks for them. Without this
  // the orphan row would simply be committed.
  options.pragmas = {{"foreign_keys", "ON"}};
  auto db = open(options);
  exec(db,
       "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    exec(db, "INSERT INTO child VALUES (42)");
    // The deferred foreign key fails at COMMIT, and SQLite keeps the transaction open.
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), SqliteError::Kind::Constraint);
    // The object must stay active after a failed commit. If it counted itself done, its destructor
    // would skip the rollback and the connection would be stuck inside the transaction.
    EXPECT_TRUE(tx->active());
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM child"), "0");
}

TEST_F(SqliteTest, ImmediateTransactionMakesOtherWritersBusy) {
  auto first = open();
  exec(first, "CREATE TABLE t(x)");
  OpenOptions impatient;
  // With no waiting time the second writer gets its Busy error at once, instead of waiting for a
  // lock that this same thread holds.
  impatient.busy_timeout = std::chrono::milliseconds(0);
  auto second = open(impatient);

  auto holder = Transaction::begin(first, Transaction::Mode::Immediate);
  ASSERT_TRUE(holder);
  auto other = Transaction::begin(second, Transaction::Mode::Immediate);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), SqliteError::Kind::Busy);
  // WAL lets readers proceed while the writer holds its lock.
  EXPECT_EQ(query_text(second, "SELECT count(*) FROM t"), "0");
  ASSERT_TRUE(holder->commit());
  // The result is a temporary, so the transaction it began is rolled back as soon as it has been
  // checked.
  EXPECT_TRUE(Transaction::begin(second, Transaction::Mode::Immediate));
}

// A result type without a default constructor, as many Result<T> are.
struct Count {
  explicit Count(std::int64_t n) : value(n) {}
  std::int64_t value;
};

// Runs on a pool thread. Any step that fails ends it early with that step's error, and on success
// it returns the number of rows after the insert.
SqliteResult<Count> insert_and_count(const std::shared_ptr<Database>& db, std::int64_t x) {
  auto stmt = db->prepare("INSERT INTO t VALUES (?)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_int64(1, x); !ok) return std::unexpected(ok.error());
  if (auto ok = stmt->run(); !ok) return std::unexpected(ok.error());
  auto count = db->prepare("SELECT count(*) FROM t");
  if (!count) return std::unexpected(count.error());
  // Only an error is checked, since a count(*) query without grouping always yields exactly one
  // row.
  if (auto row = count->step(); !row) return std::unexpected(row.error());
  return Count(count->column_int64(0));
}

// Filled from both the pool thread and the event loop's thread without a lock. That holds because
// the coroutine waits for each piece of work before it goes on, and the test reads the fields
// after the loop has returned.
struct Observed {
  std::thread::id io_thread;
  std::thread::id work_thread;
  std::thread::id resumed_thread;
  std::vector<std::int64_t> counts;
  std::optional<SqliteError> error;
};

// The database pointer is taken by value, so the coroutine keeps the connection alive while
// suspended. The pool and the record are references and must outlive the run.
asio::awaitable<void> use_db(BlockingPool& pool, std::shared_ptr<Database> db, Observed& seen) {
  seen.io_thread = std::this_thread::get_id();
  for (std::int64_t x = 1; x <= 3; ++x) {
    auto work = [db, x, &seen] {
      seen.work_thread = std::this_thread::get_id();
      return insert_and_count(db, x);
    };
    auto count = co_await run_blocking(pool, std::move(work));
    seen.resumed_thread = std::this_thread::get_id();
    // Two layers to check: the outer result is that of run_blocking, the inner one is what the
    // work itself returned.
    if (count && *count) seen.counts.push_back((*count)->value);
  }
  auto bad = [db] { return db->execute_script("INSERT INTO missing VALUES (1)"); };
  auto failed = co_await run_blocking(pool, std::move(bad));
  // Work that ran and failed is an outer success holding an inner error, and only that combination
  // is recorded.
  if (failed && !*failed) seen.error = failed->error();
  // Work that returns nothing must be accepted too.
  co_await run_blocking(pool, [] {});
}

TEST_F(SqliteTest, BlockingWorkRunsOnThePoolAndResumesOnTheCaller) {
  auto db = std::make_shared<Database>(open());
  exec(*db, "CREATE TABLE t(x)");
  asio::io_context io;
  BlockingPool pool(2);
  Observed seen;
  // Detached drops the coroutine's outcome, even an exception, so the checks below rest entirely
  // on what was recorded.
  asio::co_spawn(io, use_db(pool, db, seen), asio::detached);
  io.run();

  // Each insert is awaited before the next starts, so the counts rise in order: 1, 2, 3.
  EXPECT_EQ(seen.counts, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_NE(seen.work_thread, seen.io_thread);
  EXPECT_EQ(seen.resumed_thread, seen.io_thread);
  ASSERT_TRUE(seen.error.has_value());
  EXPECT_EQ(seen.error->to_string(), "no such table: missing");
}

}  // namespace
}  // namespace kyr::core::sqlite
