#pragma once
// A mesh database on a temporary file, a settable clock, raw SQL on the same file for
// what another program (or a corrupted disk) could leave there, and log capture.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/sqlite/sqlite.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::testing {

class MeshStorageFixture : public RuntimeFixture {
 public:
  using Storage = std::shared_ptr<mesh::SqliteStorage>;
  using Bytes = std::vector<std::uint8_t>;

  // begin_transaction's result, wrapped so that `run` (or block_on) can carry it.
  static boost::asio::awaitable<std::optional<StorageResult<mesh::StorageTransaction>>> begin_wrapped(
      Storage storage, mesh::StorageTransaction* outer) {
    co_return co_await storage->begin_transaction(outer);
  }

 protected:

  static security::ValueKey key_of(std::uint8_t fill) {
    security::ValueKey key;
    key.fill(fill);
    return key;
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  mesh::UnixClock clock() {
    return [now = now_]() { return now->load(); };
  }
  void set_now(mesh::UnixSeconds now) { now_->store(now); }

  // Opens db_path_ (node tuning batch when `wal`), failing the test on error.
  Storage open(std::uint8_t key = 1, bool wal = false) {
    auto opened = run(wal ? mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), db_path_, key_of(key), clock())
                          : mesh::SqliteStorage::open_mesh_db(runtime_.blocking_pool(), db_path_, key_of(key), clock()));
    EXPECT_TRUE(opened) << opened.error().to_string();
    return opened ? *opened : nullptr;
  }
  // The open's error text, or "(opened)".
  std::string open_error(std::uint8_t key = 1) {
    auto opened = run(mesh::SqliteStorage::open_mesh_db(runtime_.blocking_pool(), db_path_, key_of(key), clock()));
    return opened ? std::string("(opened)") : opened.error().to_string();
  }

  std::optional<mesh::StorageTransaction> begin_txn(const Storage& storage, mesh::StorageTransaction* outer = nullptr) {
    auto txn = run(begin_wrapped(storage, outer));
    if (!txn || !*txn) {
      ADD_FAILURE() << "begin_transaction: " << (txn ? txn->error().to_string() : std::string("no result"));
      return std::nullopt;
    }
    return std::move(**txn);
  }

  void raw_sql(std::string_view sql) {
    auto db = sqlite::Database::open(db_path_, raw_options());
    ASSERT_TRUE(db) << db.error().to_string();
    auto ran = db->execute_script(sql);
    ASSERT_TRUE(ran) << ran.error().to_string();
  }
  // Every row of a query, columns joined by "|" ("NULL" for NULL).
  std::vector<std::string> raw_query(std::string_view sql) { return query_at(db_path_, sql); }
  // The same on the database at `path`.
  static std::vector<std::string> query_at(const std::filesystem::path& path, std::string_view sql) {
    std::vector<std::string> out;
    auto db = sqlite::Database::open(path, raw_options());
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return out;
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().to_string();
    if (!stmt) return out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < stmt->column_count(); ++i) {
        if (i > 0) line += "|";
        line += stmt->column_is_null(i) ? std::string("NULL") : stmt->column_text(i);
      }
      out.push_back(line);
    }
    return out;
  }

  template <class R>
  static std::string error_of(const R& result) {
    return result ? std::string("(no error)") : result.error().to_string();
  }

  static sqlite::OpenOptions raw_options() {
    sqlite::OpenOptions options;
    options.wal = false;
    return options;
  }

  TempDir dir_ = *TempDir::create("mesh-storage-");
  std::filesystem::path db_path_ = dir_.path() / "mesh_node.db";
  std::shared_ptr<std::atomic<mesh::UnixSeconds>> now_ = std::make_shared<std::atomic<mesh::UnixSeconds>>(1'000'000);
};

// The same with the database open in `storage_` for every test.
class OpenMeshStorageFixture : public MeshStorageFixture {
 protected:
  void SetUp() override {
    MeshStorageFixture::SetUp();
    storage_ = open();
    ASSERT_TRUE(storage_);
  }
  void TearDown() override { storage_.reset(); }

  Storage storage_;
};

}  // namespace kyr::core::testing
