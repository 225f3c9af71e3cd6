// The databases the host writes out on a first start are the ones their schema code makes.
#include "host/startup/fresh_mesh_db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/mesh/storage/fresh_database.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/sqlite/sqlite.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "host/bundle_cache/cache_index_schema.hpp"

namespace kyr::host {
namespace {

// What a later open sees of a database: every schema object, the rows `rows` selects
// (one text each), and the header settings that a copy could get wrong.
std::vector<std::string> shape_of(const std::filesystem::path& path, const char* rows) {
  // Opened without create and without wal, so that looking at a database neither makes the file
  // nor changes its journal mode, which is one of the settings compared.
  core::sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;
  auto db = core::sqlite::Database::open(path, options);
  EXPECT_TRUE(db) << db.error().to_string();
  std::vector<std::string> out;
  if (!db) return out;
  // Results are appended in this fixed order to one flat list, so two databases compare with a
  // plain ==. Sorting by type and name keeps creation order out of it, and coalesce is there
  // because SQLite stores a NULL sql for its automatic indexes, which would turn the whole joined
  // text into NULL.
  for (const char* sql : {"SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') FROM sqlite_master "
                          "ORDER BY type, name",
                          rows, "PRAGMA journal_mode", "PRAGMA page_size",
                          "PRAGMA user_version", "PRAGMA integrity_check"}) {
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) continue;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << sql;
      // A failed step and the end of the rows both leave the loop; only the failed step has been
      // reported by the line above. The remaining statements still run.
      if (!row || !*row) break;
      out.push_back(stmt->column_text(0));
    }
  }
  return out;
}

std::int64_t page_size_of(const std::filesystem::path& path) {
  core::sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;
  auto db = core::sqlite::Database::open(path, options);
  EXPECT_TRUE(db) << db.error().to_string();
  // 0 means the size could not be read. SQLite pages are at least 512 bytes, so it cannot pass for
  // a real size.
  if (!db) return 0;
  auto stmt = db->prepare("PRAGMA page_size");
  EXPECT_TRUE(stmt);
  if (!stmt) return 0;
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : 0;
}

// Opens the node database at `path` as a start does and checks its schema.
void open_as_a_start_does(const std::filesystem::path& path) {
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 2}};
  ASSERT_TRUE(runtime.start());
  auto storage = core::block_on(
      runtime, core::mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), path, core::security::ValueKey{}));
  // A fatal assertion leaves only this helper; the calling test carries on with its own page size
  // check.
  ASSERT_TRUE(storage) << storage.error().to_string();
  EXPECT_TRUE(core::block_on(runtime, (*storage)->verify_schema()));
  const std::vector<std::uint8_t> value(3000, 0x5a);  // past a small page: an overflow page
  EXPECT_TRUE(core::block_on(runtime, (*storage)->put_system_key("probe", value)));
  auto got = core::block_on(runtime, (*storage)->get_system_key("probe"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, std::optional<std::vector<std::uint8_t>>(value));
  // Released before the runtime stops, because the storage was opened on that runtime's blocking
  // pool.
  storage->reset();
  runtime.stop();
  runtime.join();
}

TEST(FreshDbImageTest, NodeDatabasesAreMadeWithSmallPagesAndOlderOnesKeepTheirs) {
  auto dir = core::TempDir::create("kyr-fresh-pages-").value();
  const auto fresh = dir.path() / "fresh.db";
  // An error and a false result fail alike here.
  ASSERT_TRUE(core::mesh::create_database_with_schema(fresh).value_or(false));
  EXPECT_EQ(page_size_of(fresh), core::mesh::kNodePageSize);
  open_as_a_start_does(fresh);
  // Measured again after a start has opened the file and written to it, so a change of page size
  // on opening would show.
  EXPECT_EQ(page_size_of(fresh), core::mesh::kNodePageSize);

  // A database of SQLite's usual 4 KiB pages, as earlier builds made them, opens and
  // works as before and is not rewritten.
  const auto older = dir.path() / "older.db";
  ASSERT_TRUE(core::mesh::create_database_with_schema(older).value_or(false));
  {
    // The inner scope closes this connection before the file is measured and opened as a start
    // does.
    core::sqlite::OpenOptions options;
    options.create = false;
    options.wal = false;
    auto db = core::sqlite::Database::open(older, options);
    ASSERT_TRUE(db) << db.error().to_string();
    // The order matters: SQLite does not change the page size of a database in WAL mode, so the
    // journal leaves WAL first. VACUUM then rewrites the file with 4096-byte pages, and WAL is put
    // back afterwards.
    ASSERT_TRUE(db->execute_script("PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM; "
                                   "PRAGMA journal_mode = WAL;"));
  }
  // Checks the preparation itself: if the conversion had not taken effect, the final comparison
  // would say nothing about older databases.
  ASSERT_EQ(page_size_of(older), 4096);
  open_as_a_start_does(older);
  EXPECT_EQ(page_size_of(older), 4096);
}

TEST(FreshDbImageTest, TheNodeDatabaseImageIsTheDatabaseTheSchemaMakes) {
  auto dir = core::TempDir::create("kyr-fresh-db-").value();
  const auto by_schema = dir.path() / "schema.db";
  auto made = core::mesh::create_database_with_schema(by_schema);
  ASSERT_TRUE(made && *made);

  // Through the storage's own opening, as a first start makes it.
  const auto by_image = dir.path() / "image.db";
  // Set before the open, since that is when the missing file gets written.
  core::mesh::use_fresh_database_image(fresh_mesh_db_image());
  {
    core::Runtime runtime{core::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 2}};
    ASSERT_TRUE(runtime.start());
    auto storage = core::block_on(
        runtime, core::mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), by_image, core::security::ValueKey{}));
    // Cleared before the result is asserted, so that a failed open, which ends the test here, does
    // not leave the image set for later tests in the same process.
    core::mesh::use_fresh_database_image({});
    ASSERT_TRUE(storage) << storage.error().to_string();
    EXPECT_TRUE(core::block_on(runtime, (*storage)->verify_schema()));
    storage->reset();
    runtime.stop();
    runtime.join();
  }
  const char* rows = "SELECT 'version ' || value FROM schema_version";
  const auto expected = shape_of(by_schema, rows);
  // shape_of returns an empty list for a database it cannot open, and two empty lists would be
  // equal; the lower bound rules that out.
  ASSERT_GT(expected.size(), 20u);
  EXPECT_EQ(shape_of(by_image, rows), expected);
}

TEST(FreshDbImageTest, TheCacheIndexImageIsTheIndexTheSchemaMakes) {
  auto dir = core::TempDir::create("kyr-fresh-index-").value();
  const auto by_schema = dir.path() / "schema.db";
  auto made = create_cache_index_with_schema(by_schema);
  ASSERT_TRUE(made && *made);

  // Through the cache's own opening, as a first start makes it; then opened again, as the
  // next start does.
  const auto cache_dir = dir.path() / "cache";
  {
    core::Runtime runtime{core::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 2}};
    ASSERT_TRUE(runtime.start());
    // The cache of one pass is destroyed at the end of its iteration, so the second pass opens an
    // index that already exists.
    for (int start = 0; start < 2; ++start) {
      auto cache = core::block_on(runtime, BundleCache::create(runtime.blocking_pool(), cache_dir));
      ASSERT_TRUE(cache) << "start " << start << ": " << cache.error().to_string();
      const std::string checksum(64, 'a');
      // The first start stores a reference and the second reads it back, which shows that
      // reopening kept the index and did not write a fresh one over it.
      if (start == 0) {
        ASSERT_TRUE(core::block_on(runtime, (*cache)->put_blob_ref("m@1.0.0", "k", checksum)));
      } else {
        auto ref = core::block_on(runtime, (*cache)->get_blob_ref("m@1.0.0", "k"));
        ASSERT_TRUE(ref) << ref.error().to_string();
        EXPECT_EQ(*ref, checksum);
      }
    }
    runtime.stop();
    runtime.join();
  }
  // The sort makes the rows comparable whatever order they were inserted in.
  const char* rows = "SELECT key || ' ' || value FROM cache_stats ORDER BY key";
  const auto expected = shape_of(by_schema, rows);
  ASSERT_GT(expected.size(), 10u);
  // The reference stored above is not itself compared, since only schema objects, the cache_stats
  // rows and the settings are read. Those rows must equal the ones of an index that never held a
  // reference.
  EXPECT_EQ(shape_of(cache_dir / "cache.db", rows), expected);
}

}  // namespace
}  // namespace kyr::host
