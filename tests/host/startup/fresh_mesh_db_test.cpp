// The node database the host writes out on a first start is the one its schema code makes.
#include "host/startup/fresh_mesh_db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/mesh/storage/fresh_database.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/sqlite/sqlite.hpp"

namespace kyr::host {
namespace {

// What a later open sees of a database: every schema object, the stored schema version,
// and the header settings that a copy could get wrong.
std::vector<std::string> shape_of(const std::filesystem::path& path) {
  core::sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;
  auto db = core::sqlite::Database::open(path, options);
  EXPECT_TRUE(db) << db.error().to_string();
  std::vector<std::string> out;
  if (!db) return out;
  for (const char* sql : {"SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') FROM sqlite_master "
                          "ORDER BY type, name",
                          "SELECT 'version ' || value FROM schema_version", "PRAGMA journal_mode", "PRAGMA page_size",
                          "PRAGMA user_version", "PRAGMA integrity_check"}) {
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) continue;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << sql;
      if (!row || !*row) break;
      out.push_back(stmt->column_text(0));
    }
  }
  return out;
}

TEST(FreshMeshDbTest, TheBuildsImageIsTheDatabaseTheSchemaMakes) {
  auto dir = core::TempDir::create("kyr-fresh-db-").value();
  const auto by_schema = dir.path() / "schema.db";
  auto made = core::mesh::create_database_with_schema(by_schema);
  ASSERT_TRUE(made && *made);

  // Through the storage's own opening, as a first start makes it.
  const auto by_image = dir.path() / "image.db";
  core::mesh::use_fresh_database_image(fresh_mesh_db_image());
  {
    core::Runtime runtime{core::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 2}};
    ASSERT_TRUE(runtime.start());
    auto storage = core::block_on(
        runtime, core::mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), by_image, core::security::ValueKey{}));
    core::mesh::use_fresh_database_image({});
    ASSERT_TRUE(storage) << storage.error().to_string();
    EXPECT_TRUE(core::block_on(runtime, (*storage)->verify_schema()));
    storage->reset();
    runtime.stop();
    runtime.join();
  }
  const auto expected = shape_of(by_schema);
  ASSERT_GT(expected.size(), 20u);
  EXPECT_EQ(shape_of(by_image), expected);
}

}  // namespace
}  // namespace kyr::host
