/*
 * Gives each test its own cache in a new directory and lets it check the index independently of
 * the cache. SetUp starts the runtime first, because creating the cache is run on it. Writes go
 * through cache_, while each reader opens its own connection to cache.db and so sees what is
 * committed, not what the cache still holds in memory. reopen() plays a host restart: the files
 * stay and the cache object is new.
 */
#pragma once
// A bundle cache in a temporary directory on a started run time, with readers for its
// index, for the cache, peer traffic and blob store tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/security/blake3.hpp"
#include "core/sqlite/sqlite.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::host::cache_test {

namespace fs = std::filesystem;

struct Blob {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::string checksum;
};

inline Blob make_blob(std::string_view text) {
  auto data = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  return {data, core::security::blake3_hex(*data)};
}

// row() fills this by position, so the fields must keep the order of the columns in its SELECT.
struct BundleRow {
  std::int64_t size = 0;
  std::int64_t stored_at = 0;
  std::int64_t last_verified = 0;
  std::int64_t access_count = 0;
  std::int64_t last_accessed = 0;
};

class BundleCacheFixture : public core::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    auto tmp = core::TempDir::create("kyr-cache-");
    ASSERT_TRUE(tmp.has_value());
    tmp_.emplace(std::move(*tmp));
    // Only a path so far; BundleCache::create has to make the directory.
    dir_ = tmp_->path() / "bundle_cache";
    reopen();
  }

  void reopen() {
    // Dropped before the new one opens, so two caches do not share the directory unless someone
    // else still holds the old pointer.
    cache_.reset();
    auto opened = run(BundleCache::create(runtime_.blocking_pool(), dir_));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    cache_ = std::move(*opened);
  }

  // A second connection on cache.db; WAL lets it read while the cache's is open.
  core::sqlite::Database index() const {
    core::sqlite::OpenOptions options;
    // A missing cache.db then fails the open instead of yielding a new, empty database.
    options.create = false;
    auto db = core::sqlite::Database::open(dir_ / "cache.db", options);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  std::int64_t stat_value(std::string_view key) const {
    auto db = index();
    auto st = db.prepare("SELECT value FROM cache_stats WHERE key = ?1");
    EXPECT_TRUE(st.has_value());
    (void)st->bind_text(1, key);
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->column_int64(0);
  }

  std::map<std::string, std::int64_t> stats() const {
    std::map<std::string, std::int64_t> out;
    for (const char* key : {"total_bundles", "total_bytes", "total_fetches", "total_verifications"}) {
      out[key] = stat_value(key);
    }
    return out;
  }

  std::optional<BundleRow> row(std::string_view checksum) const {
    auto db = index();
    auto st = db.prepare(
        "SELECT size, stored_at, last_verified, access_count, last_accessed FROM bundles WHERE checksum = ?1");
    EXPECT_TRUE(st.has_value());
    (void)st->bind_text(1, checksum);
    auto r = st->step();
    // A failed step gives nullopt just like a missing row.
    if (!r || !*r) return std::nullopt;
    return BundleRow{st->column_int64(0), st->column_int64(1), st->column_int64(2), st->column_int64(3),
                     st->column_int64(4)};
  }

  std::int64_t count_rows(std::string_view table) const {
    auto db = index();
    // SQL cannot bind a table name as a parameter, so it is joined into the text; pass only fixed
    // names.
    auto st = db.prepare(std::string("SELECT COUNT(*) FROM ") + std::string(table));
    EXPECT_TRUE(st.has_value());
    (void)st->step();
    return st->column_int64(0);
  }

  fs::path store(const Blob& blob) {
    auto stored = run(cache_->store(blob.checksum, blob.data));
    EXPECT_TRUE(stored.has_value()) << stored.error().to_string();
    return stored.value_or(fs::path());
  }

  static void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // Declared before cache_, so the cache is released before the directory is removed.
  std::optional<core::TempDir> tmp_;
  fs::path dir_;
  std::shared_ptr<BundleCache> cache_;
};

}  // namespace kyr::host::cache_test
