/*
 * Tests the SQLite-backed local store: row operations, encryption of values, prefix matching,
 * batches, error texts, file permissions and concurrent use. It also covers the functions that map
 * a module id to a store path, adopt instance files and collect unused version directories.
 * Operations are coroutines that use a blocking pool passed in by pointer, and the tests wait for
 * them with run() or a future. Many tests open a second, raw connection to the same file, to see
 * the stored bytes or to interfere the way another program could. Error texts are compared in
 * full, so rewording one in the store breaks tests here.
 */
#include "core/services/sqlite_local_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/sqlite/sqlite.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::services {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

LocalValue local_value_of(std::string_view s) { return {s.begin(), s.end()}; }

// Repeats one byte through the whole key, so equal fill numbers give the same key and different
// numbers give keys that cannot read each other's values.
security::ValueKey key_of(std::uint8_t fill) {
  security::ValueKey key;
  key.fill(fill);
  return key;
}

// A store on a file in a temporary directory, and raw SQL on the same file for what
// another program could do to it.
class LocalStoreTest : public testing::RuntimeFixture {
 protected:
  // Returns null after recording a failure, since a fatal assertion cannot be used in a function
  // that returns a value. The default fill of 1 lets separate calls on one path read each other's
  // rows.
  std::shared_ptr<SqliteLocalStore> open(const fs::path& path, std::uint8_t key = 1) {
    auto store = SqliteLocalStore::open(path, key_of(key), &runtime_.blocking_pool());
    EXPECT_TRUE(store) << store.error().to_string();
    return store ? *store : nullptr;
  }
  std::shared_ptr<SqliteLocalStore> open_default() { return open(db_path_); }

  // Uses a connection of its own that closes on return. A failed assertion here ends only this
  // helper; the calling test goes on.
  void raw_sql(std::string_view sql) {
    auto db = sqlite::Database::open(db_path_);
    ASSERT_TRUE(db) << db.error().to_string();
    auto ran = db->execute_script(sql);
    ASSERT_TRUE(ran) << ran.error().to_string();
  }
  // Reads the stored bytes without decrypting them. The key must exist, as the step has to yield a
  // row before the column is read.
  std::vector<std::uint8_t> raw_value(std::string_view key) {
    auto db = sqlite::Database::open(db_path_);
    auto stmt = db->prepare("SELECT value FROM kv WHERE key = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, key) && *stmt->step());
    return stmt->column_blob(0);
  }

  // Accepts any result type. A success turns into "(no error)", so a call that wrongly succeeds
  // shows up as a readable mismatch.
  static std::string error_of(const auto& result) {
    return result ? std::string("(no error)") : result.error().to_string();
  }

  TempDir dir_ = *TempDir::create("local-store-");
  // Built from dir_, which therefore has to be declared first. The subdirectory does not exist
  // yet; opening the store creates it.
  fs::path db_path_ = dir_.path() / "echo@1.0.0" / "a.db";
};

TEST_F(LocalStoreTest, SingleRowOperations) {
  auto store = open_default();
  // The outer dereference unwraps the call's result; the inner optional is empty when the key is
  // missing.
  EXPECT_EQ(*run(store->get("k")), std::nullopt);
  EXPECT_FALSE(*run(store->exists("k")));
  EXPECT_FALSE(*run(store->delete_key("k")));

  ASSERT_TRUE(run(store->set("k", local_value_of("one"))));
  ASSERT_TRUE(run(store->set("k", local_value_of("two"))));
  EXPECT_EQ(*run(store->get("k")), local_value_of("two"));
  EXPECT_TRUE(*run(store->exists("k")));
  EXPECT_EQ(*run(store->list_keys("")), List{"k"});

  // An empty value is present, stored as nonce and tag alone.
  ASSERT_TRUE(run(store->set("empty", {})));
  EXPECT_EQ(*run(store->get("empty")), LocalValue{});
  EXPECT_EQ(raw_value("empty").size(), 28U);

  EXPECT_TRUE(*run(store->delete_key("k")));
  EXPECT_EQ(*run(store->get("k")), std::nullopt);
  ASSERT_TRUE(run(store->clear()));
  EXPECT_EQ(*run(store->list_keys("")), List{});
  // Clearing a store that is already empty succeeds as well.
  ASSERT_TRUE(run(store->clear()));
}

TEST_F(LocalStoreTest, ValuesAreEncryptedAtRestWithTheStoresKey) {
  auto store = open_default();
  ASSERT_TRUE(run(store->set("k", local_value_of("plain text value"))));
  const auto first = raw_value("k");
  // "plain text value" is 16 bytes and grows by the fixed 28, giving 44: the length of a value can
  // be read from its row.
  EXPECT_EQ(first.size(), 16U + 28U);
  EXPECT_EQ(std::search(first.begin(), first.end(), std::begin("plain"), std::end("plain") - 1), first.end());
  // The same value written again gets a new nonce.
  ASSERT_TRUE(run(store->set("k", local_value_of("plain text value"))));
  EXPECT_NE(raw_value("k"), first);

  // Opening with a different key succeeds, since nothing is decrypted at that point; the mismatch
  // surfaces when a value is read.
  auto other_key = open(db_path_, 2);
  EXPECT_EQ(error_of(run(other_key->get("k"))),
            "Runtime error: Decryption failed: Custom error: Decryption failed: wrong key or corrupted data");
  EXPECT_EQ(error_of(run(other_key->scan(""))),
            "Runtime error: Decryption failed: Custom error: Decryption failed: wrong key or corrupted data");
  // Keys are not encrypted: listing needs no key.
  EXPECT_EQ(*run(other_key->list_keys("")), List{"k"});
}

TEST_F(LocalStoreTest, ShortBlobFromAnotherProgramFailsDecryption) {
  auto store = open_default();
  ASSERT_TRUE(run(store->set("good", local_value_of("v"))));
  // The blob has 10 bytes, fewer than the 28 that even an empty value takes, so it is refused by
  // its length before any decryption.
  raw_sql("INSERT INTO kv (key, value) VALUES ('short', x'00112233445566778899')");
  EXPECT_EQ(error_of(run(store->get("short"))),
            "Runtime error: Decryption failed: Custom error: Encrypted data too short");
  // One bad row spoils the whole scan; nothing is handed back.
  EXPECT_EQ(error_of(run(store->scan(""))), "Runtime error: Decryption failed: Custom error: Encrypted data too short");
  EXPECT_EQ(*run(store->get("good")), local_value_of("v"));
  // Existence is answered from the key alone, so a row that cannot be decrypted still counts as
  // present.
  EXPECT_TRUE(*run(store->exists("short")));
}

// Keys go in unsorted, so the order of the results comes from the store. Bytewise order puts
// capitals before small letters, '_' (0x5F) before 'a' (0x61), and the bytes of non-ASCII letters
// last.
TEST_F(LocalStoreTest, ListAndScanOrderBytewiseAndMatchWithLike) {
  auto store = open_default();
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NUL; as a plain C string "n\0zz" would end after the "n" and
  // collide with "n\0q1".
  const List keys = {"b", "aa", "a", "B", "ABC", "ab", "a_x", "c%d", "\xC3\xA9t\xC3\xA9", "n\0zz"s, "n\0q1"s};
  // Each value repeats its key, so the scan below can tell if a value was paired with the wrong
  // row.
  for (const auto& k : keys) ASSERT_TRUE(run(store->set(k, local_value_of("v:" + k))));
  struct Case {
    std::string prefix;
    List expected;
  };
  // The wildcards in a prefix are live: "a_" needs any second character, so it finds "ABC" and
  // "ab" but not the one-letter "a".
  const Case cases[] = {
      {"", {"ABC", "B", "a", "a_x", "aa", "ab", "b", "c%d", "n\0q1"s, "n\0zz"s, "\xC3\xA9t\xC3\xA9"}},
      // LIKE: ASCII letters match either case, '_' any one character, '%' anything.
      {"ab", {"ABC", "ab"}},
      {"a_", {"ABC", "a_x", "aa", "ab"}},
      {"%", {"ABC", "B", "a", "a_x", "aa", "ab", "b", "c%d", "n\0q1"s, "n\0zz"s, "\xC3\xA9t\xC3\xA9"}},
      // A NUL in the prefix is matched byte for byte, as is what follows it.
      {"n\0q"s, {"n\0q1"s}},
      {"n"s, {"n\0q1"s, "n\0zz"s}},
      {"c%", {"c%d"}},
      {"\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
      {"\xC3\x89", {}},  // no case folding outside ASCII
      {"zz", {}},
  };
  for (const auto& c : cases) {
    // list_keys and scan must select the same rows in the same order, so both are held to one
    // expected list.
    EXPECT_EQ(*run(store->list_keys(c.prefix)), c.expected) << c.prefix;
    auto scanned = run(store->scan(c.prefix));
    ASSERT_TRUE(scanned) << c.prefix;
    List scanned_keys;
    for (const auto& [k, v] : *scanned) {
      scanned_keys.push_back(k);
      EXPECT_EQ(v, local_value_of("v:" + k));
    }
    EXPECT_EQ(scanned_keys, c.expected) << c.prefix;
  }
}

TEST_F(LocalStoreTest, BatchesAreAllOrNothing) {
  auto store = open_default();
  // An empty batch is a success that changes nothing.
  ASSERT_TRUE(run(store->put_batch({})));
  // Entries are applied in order, so the later of two entries with the same key wins.
  const std::vector<LocalEntry> twice = {{"k", local_value_of("first")}, {"k", local_value_of("second")}};
  ASSERT_TRUE(run(store->put_batch(twice)));
  EXPECT_EQ(*run(store->get("k")), local_value_of("second"));

  // Another program's trigger refuses the third row and the delete of "keep".
  raw_sql(
      "CREATE TRIGGER refuse_k3 BEFORE INSERT ON kv WHEN NEW.key = 'k3' BEGIN SELECT RAISE(ABORT, 'no k3'); END;"
      "CREATE TRIGGER refuse_keep BEFORE DELETE ON kv WHEN OLD.key = 'keep' BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // k1 and k2 are inserted before the trigger stops k3. The listing afterwards shows "k" alone, so
  // those two rows were rolled back.
  const std::vector<LocalEntry> failing = {{"k1", local_value_of("1")}, {"k2", local_value_of("2")}, {"k3", local_value_of("3")}};
  EXPECT_EQ(error_of(run(store->put_batch(failing))), "Runtime error: LocalStore put_batch failed: no k3");
  EXPECT_EQ(*run(store->list_keys("")), List{"k"});

  ASSERT_TRUE(run(store->set("keep", local_value_of("x"))));
  // "k" is deleted first and then "keep" is refused; finding both afterwards shows that the first
  // delete was undone.
  const List doomed = {"k", "keep"};
  EXPECT_EQ(error_of(run(store->delete_batch(doomed))), "Runtime error: LocalStore delete_batch failed: kept");
  EXPECT_EQ(*run(store->list_keys("")), (List{"k", "keep"}));

  // The store stays usable after a failed batch.
  ASSERT_TRUE(run(store->set("x", local_value_of("x"))));
  // The result counts rows removed, not keys given: the second "x" finds nothing left and "absent"
  // never existed, so three keys give 1.
  const List repeated = {"x", "x", "absent"};
  EXPECT_EQ(*run(store->delete_batch(repeated)), 1U);
  EXPECT_EQ(*run(store->delete_batch(List{})), 0U);
}

// Each operation's text for a failure of its statement, on a store whose table another
// program dropped (no statement of it has been prepared yet).
TEST_F(LocalStoreTest, StatementFailuresCarryTheOperationsText) {
  auto store = open_default();
  raw_sql("DROP TABLE kv");
  // The first statement after the drop still compiles against the schema the
  // connection read before; it fails when run, and the connection rereads the schema.
  EXPECT_EQ(error_of(run(store->list_keys("p"))), "Runtime error: Row read failed: no such table: kv");
  const std::vector<LocalEntry> entries = {{"k", local_value_of("v")}};
  const List keys = {"k"};
  // The calls run one after another while the array is being filled. Reads report the failed
  // preparation as such, whereas writes put the name of their operation in front of SQLite's
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {error_of(run(store->get("k"))), "Prepare failed: no such table: kv"},
      {error_of(run(store->set("k", local_value_of("v")))), "LocalStore set failed: no such table: kv"},
      {error_of(run(store->delete_key("k"))), "LocalStore delete failed: no such table: kv"},
      {error_of(run(store->exists("k"))), "Prepare failed: no such table: kv"},
      {error_of(run(store->list_keys(""))), "Prepare failed: no such table: kv"},
      {error_of(run(store->scan("p"))), "Prepare failed: no such table: kv"},
      {error_of(run(store->put_batch(entries))), "LocalStore put_batch failed: no such table: kv"},
      {error_of(run(store->delete_batch(keys))), "LocalStore delete_batch failed: no such table: kv"},
      {error_of(run(store->clear())), "LocalStore clear failed: no such table: kv"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, "Runtime error: " + expected);
}

TEST_F(LocalStoreTest, OpeningCreatesDirectoriesAndKeepsRows) {
  {
    // The inner block releases the store, so the next open really starts from the file.
    auto store = open_default();
    ASSERT_TRUE(run(store->set("k", local_value_of("v"))));
  }
  EXPECT_TRUE(fs::is_directory(db_path_.parent_path()));
  auto again = open_default();
  EXPECT_EQ(*run(again->get("k")), local_value_of("v"));

  // WAL mode is recorded in the database file, so a separate connection reports what the store has
  // set.
  auto db = sqlite::Database::open(db_path_);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");

  // A module's rows are its own: a private directory, and private files in it (a file
  // left wider by an earlier version is narrowed).
  const auto mode_of = [](const fs::path& p) {
    // The mask drops the file type and keeps the permission and special bits. A failed stat gives
    // 0, which matches none of the expected modes, so a missing file fails the check too.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0U;
  };
  EXPECT_EQ(mode_of(db_path_.parent_path()), 0700U);
  EXPECT_EQ(mode_of(db_path_), 0600U);
  EXPECT_EQ(mode_of(fs::path(db_path_.native() + "-wal")), 0600U);
  // Modes are narrowed during open, so the store is released, the modes are widened by hand, and
  // opening again has to repair them.
  again.reset();
  ::chmod(db_path_.c_str(), 0644);
  ::chmod(db_path_.parent_path().c_str(), 0755);
  again = open_default();
  EXPECT_EQ(mode_of(db_path_.parent_path()), 0700U);
  EXPECT_EQ(mode_of(db_path_), 0600U);
}

TEST_F(LocalStoreTest, OpenRefusals) {
  const auto key = key_of(1);
  // A regular file in the place of a directory makes creating "file/sub" fail with "Not a
  // directory".
  std::ofstream(dir_.path() / "file") << "x";
  fs::create_directory(dir_.path() / "real");
  fs::create_symlink(dir_.path() / "real", dir_.path() / "linked");
  // The link's target exists, so link.db is refused for being a link and not for leading nowhere.
  std::ofstream(dir_.path() / "real" / "target.db") << "";
  fs::create_symlink(dir_.path() / "real" / "target.db", dir_.path() / "real" / "link.db");

  const auto d = dir_.path().string();
  // The explicit length of 12 carries the NUL and the text after it into the path; without it the
  // string would end at "/nul". The last case names a directory, which SQLite itself cannot open
  // as a database.
  const std::pair<fs::path, std::string> cases[] = {
      {dir_.path() / "file" / "sub" / "a.db",
       "Failed to create local_store directory " + d + "/file/sub: Not a directory"},
      {fs::path(d + std::string("/nul\0byte.db", 12)),
       "Failed to open local store at " + d + std::string("/nul\0byte.db", 12) + ": path contains a NUL byte"},
      // The module's directory and file are never reached through a link.
      {dir_.path() / "linked" / "a.db",
       "Failed to create local_store directory " + d + "/linked: Too many levels of symbolic links"},
      {dir_.path() / "real" / "link.db",
       "Failed to open local store at " + d + "/real/link.db: Too many levels of symbolic links"},
      {dir_.path() / "real", "Failed to open local store at " + d + "/real: unable to open database file"},
  };
  for (const auto& [path, expected] : cases) {
    auto store = SqliteLocalStore::open(path, key, &runtime_.blocking_pool());
    EXPECT_EQ(error_of(store), "Runtime error: " + expected) << path;
  }
  // "linked" leads to "real", so a store opened through the link would have left a.db there.
  EXPECT_FALSE(fs::exists(dir_.path() / "real" / "a.db"));
}

TEST_F(LocalStoreTest, PathWithoutDirectoryOpensInTheWorkingDirectory) {
  const auto previous = fs::current_path();
  fs::current_path(dir_.path());
  auto store = SqliteLocalStore::open("bare.db", key_of(1), &runtime_.blocking_pool());
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // end the test early.
  fs::current_path(previous);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_TRUE(fs::exists(dir_.path() / "bare.db"));
}

TEST_F(LocalStoreTest, InMemoryStoresAreSeparate) {
  auto a = SqliteLocalStore::open_in_memory(&runtime_.blocking_pool());
  auto b = SqliteLocalStore::open_in_memory(&runtime_.blocking_pool());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(run((*a)->set("k", local_value_of("a"))));
  EXPECT_EQ(*run((*a)->get("k")), local_value_of("a"));
  // The key written to the first store is missing here: two in-memory stores share no data.
  EXPECT_EQ(*run((*b)->get("k")), std::nullopt);
  const std::vector<LocalEntry> entries = {{"x", local_value_of("1")}, {"y", local_value_of("2")}};
  ASSERT_TRUE(run((*b)->put_batch(entries)));
  EXPECT_EQ(*run((*b)->list_keys("")), (List{"x", "y"}));
  EXPECT_EQ(*run((*a)->list_keys("")), List{"k"});
}

// Holds the store by shared pointer, so the coroutine keeps it alive while suspended. Writes 25
// keys starting at `first` (50 gives k050 to k074) and returns the first failure at once.
boost::asio::awaitable<Result<void>> write_many(std::shared_ptr<LocalStore> store, int first) {
  for (int i = first; i < first + 25; ++i) {
    if (auto ok = co_await store->set(fmt::format("k{:03}", i), local_value_of("v")); !ok) co_return ok;
  }
  co_return Result<void>{};
}

TEST_F(LocalStoreTest, ConcurrentCallersAllLand) {
  auto store = open_default();
  std::vector<std::future<Result<void>>> writers;
  // Writer w starts at w * 25, so the eight ranges never overlap. 8 times 25 gives 200 distinct
  // keys, and a lost write would show as a smaller count.
  for (int w = 0; w < 8; ++w) writers.push_back(spawn_future(runtime_.executor(), write_many(store, w * 25)));
  // Getting every future waits for all writers, which has to happen before the rows are counted.
  for (auto& f : writers) EXPECT_TRUE(f.get());
  EXPECT_EQ(run(store->list_keys("k"))->size(), 200U);
}

// Takes a bare pointer so that the coroutine itself does not own the store; the pointer must still
// be valid when set is called.
boost::asio::awaitable<Result<void>> set_through(LocalStore* store) {
  co_return co_await store->set("late", local_value_of("v"));
}

// The last handle goes while the operation waits on the database; the operation
// still finishes, on the connection it holds.
TEST_F(LocalStoreTest, ReleasingTheStoreLetsAnOperationInFlightFinish) {
  // A private pool with a single thread makes the start of the job observable through
  // thread_count. It is declared before the store, which borrows it by pointer, so it is destroyed
  // later.
  BlockingPool pool(1);
  auto opened = SqliteLocalStore::open(db_path_, key_of(1), &pool);
  ASSERT_TRUE(opened);
  auto store = *opened;
  auto blocker = sqlite::Database::open(db_path_);
  // Holds the write lock on a second connection, so the set below has to wait until the COMMIT.
  ASSERT_TRUE(blocker && blocker->execute_script("BEGIN EXCLUSIVE"));

  auto done = spawn_future(runtime_.executor(), set_through(store.get()));
  // The pool starts its one thread when the job arrives.
  while (pool.thread_count() == 0) std::this_thread::yield();
  store.reset();
  // Releases the lock, so the waiting write can go through. The future is read only afterwards;
  // waiting for it earlier would leave the write stuck behind the lock.
  ASSERT_TRUE(blocker->execute_script("COMMIT"));
  auto result = done.get();
  EXPECT_TRUE(result) << result.error().to_string();
  pool.shutdown();

  // Reads through a fresh store on the fixture's own pool, so the row must have reached the
  // database file.
  auto reopened = open_default();
  EXPECT_EQ(*run(reopened->get("late")), local_value_of("v"));
}

// Name and version are joined by '@' into one directory name, with unsuitable characters
// percent-encoded. An '@' inside the name becomes %40, so the separator stays unambiguous, and '%'
// becomes %25, so "%41" turns into "%2541" and cannot be confused with an encoded character.
TEST_F(LocalStoreTest, ModuleVersionsMapToOnePathComponentEach) {
  const fs::path dir = dir_.path() / "local";
  struct Case {
    ModuleId id;
    std::string relative;  // the path under `dir`, or the refused part
  };
  const Case cases[] = {
      {{"echo", "1.0.0", "a"}, "echo@1.0.0/store.db"},
      {{"echo", "1.0.0", "b"}, "echo@1.0.0/store.db"},  // the instance does not matter
      {{"echo", "1.1.0", "a"}, "echo@1.1.0/store.db"},
      {{"../x", "1.0.0", "a"}, "..%2Fx@1.0.0/store.db"},
      {{"a/b", "1.0.0", "../../etc/passwd"}, "a%2Fb@1.0.0/store.db"},
      {{std::string("a\0b", 3), "1.0.0", "i"}, "a%00b@1.0.0/store.db"},
      {{"at@sign", "1.0.0+build-2", "i d"}, "at%40sign@1.0.0+build-2/store.db"},
      {{"%41", "v", "\xC3\xA9"}, "%2541@v/store.db"},
      {{"...", "1", ".."}, "...@1/store.db"},
      {{"..", "1.0.0", "a"}, "name"},
      {{"", "1.0.0", "a"}, "name"},
      {{"echo", ".", "a"}, "version"},
      {{"echo", "", "a"}, "version"},
  };
  for (const auto& c : cases) {
    auto path = local_store_path(dir, c.id);
    // An expected text without the .db ending marks a refusal and holds the name of the refused
    // part.
    if (!c.relative.ends_with(".db")) {
      // The refusal names the part, never its text.
      EXPECT_EQ(error_of(path), "Runtime error: Module id unfit for a local store path: its " + c.relative +
                                    " is empty, '.' or '..'");
      continue;
    }
    ASSERT_TRUE(path) << c.id.debug_string();
    EXPECT_EQ(*path, dir / c.relative);
    auto store = SqliteLocalStore::open(*path, key_of(1), &runtime_.blocking_pool());
    ASSERT_TRUE(store) << store.error().to_string();
    // Opening and writing at each path shows that the encoded names work on the real file system.
    // Instance "b" overwrites the id written by "a", because both share one file.
    ASSERT_TRUE(run((*store)->set("id", local_value_of(c.id.to_string()))));
  }
  // Everything landed two levels below the directory, one file per module version.
  std::size_t files = 0;
  // The walk starts above `dir`, so a file that landed beside it would be found as well.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    // The -wal and -shm files that SQLite keeps next to a database are passed over.
    if (!entry.is_regular_file() || entry.path().extension() != ".db") continue;
    ++files;
    EXPECT_EQ(entry.path().parent_path().parent_path(), dir) << entry.path();
  }
  // Nine ids are accepted, and the first two share a file, which leaves eight.
  EXPECT_EQ(files, 8U);
  // A later instance of a version opens the rows the earlier one wrote.
  EXPECT_EQ(*run(open(dir / "echo@1.0.0/store.db")->get("id")), local_value_of("echo@1.0.0/b"));
  EXPECT_EQ(*run(open(dir / "echo@1.1.0/store.db")->get("id")), local_value_of("echo@1.1.0/a"));
}

// Adoption picks by change time, so the test sets the times itself and does not depend on how fast
// the files are written.
TEST_F(LocalStoreTest, InstanceStoresOfTheOlderFormAreAdopted) {
  const fs::path version_dir = dir_.path() / "local" / "echo@1.0.0";
  const fs::path store = version_dir / "store.db";
  // Writes `value` under "k" and closes the store, its change time set `age` s back.
  auto write = [&](const fs::path& path, std::string_view value, int age) {
    {
      // The store is closed at the end of this block, before the times are set, so that closing it
      // cannot change them again.
      auto opened = open(path);
      ASSERT_TRUE(opened);
      ASSERT_TRUE(run(opened->set("k", local_value_of(value))));
    }
    // A larger age means an older file: 20 lies before 10.
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    // The -wal file may be gone once the store is closed; the error code swallows that case.
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      fs::last_write_time(path.string() + suffix, when, ec);
    }
  };
  // Opens the store anew for each look, so it sees the file that adoption left behind and not an
  // older connection.
  auto value_in_store = [&] { return *run(open(store)->get("k")); };
  auto db_files = [&] {
    List names;
    for (const auto& entry : fs::directory_iterator(version_dir)) {
      if (entry.path().extension() == ".db") names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  };

  // Two instance files: the newer one becomes the store, the older one goes.
  write(version_dir / "1111.db", "older", 20);
  write(version_dir / "2222.db", "newer", 10);
  // The count covers every instance file dealt with, both the one that became the store and the
  // one removed.
  EXPECT_EQ(adopt_instance_stores(store), 2U);
  EXPECT_EQ(db_files(), (List{"store.db"}));
  EXPECT_EQ(value_in_store(), local_value_of("newer"));
  // store.db itself is no instance file, so a second run finds nothing to do.
  EXPECT_EQ(adopt_instance_stores(store), 0U);

  // A stale instance file older than the store is only removed.
  write(store, "current", 5);
  // Aged 30 seconds against the store's 5, so the existing store wins and keeps its value.
  write(version_dir / "3333.db", "stale", 30);
  EXPECT_EQ(adopt_instance_stores(store), 1U);
  EXPECT_EQ(db_files(), (List{"store.db"}));
  EXPECT_EQ(value_in_store(), local_value_of("current"));

  // No directory yet: nothing to adopt.
  EXPECT_EQ(adopt_instance_stores(dir_.path() / "local" / "new@1" / "store.db"), 0U);
}

TEST_F(LocalStoreTest, CollectionRemovesOnlyUnkeptVersionDirectories) {
  const fs::path dir = dir_.path() / "local";
  const fs::path outside = dir_.path() / "outside@1";
  // "notes" lacks the '@' of a version directory, and outside@1 lies beside `dir`; both have to
  // survive, although neither is in the kept set.
  for (const auto& d : {dir / "kept@1", dir / "gone@1", dir / "gone@2", dir / "notes", outside}) {
    fs::create_directories(d);
    std::ofstream(d / "store.db") << "x";
  }
  std::ofstream(dir / "file@3") << "x";
  fs::create_directory_symlink(outside, dir / "link@4");

  // The names of the removed directories come back sorted. Besides "notes", the plain file file@3
  // and the link link@4 stay, although their names look like versions.
  EXPECT_EQ(collect_local_stores(dir, {"kept@1"}), (List{"gone@1", "gone@2"}));
  for (const auto& stays : {dir / "kept@1" / "store.db", dir / "notes" / "store.db", dir / "file@3",
                            outside / "store.db"}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link@4"));
  EXPECT_FALSE(fs::exists(dir / "gone@1"));
  // A directory that is a link is not walked.
  fs::create_directory_symlink(dir, dir_.path() / "linked");
  // The kept set is empty here, so if the link were followed, kept@1 would be removed as well.
  EXPECT_TRUE(collect_local_stores(dir_.path() / "linked", {}).empty());
  EXPECT_TRUE(fs::exists(dir / "kept@1"));
}

}  // namespace
}  // namespace kyr::core::services
