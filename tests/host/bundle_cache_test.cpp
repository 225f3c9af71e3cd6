/*
 * Exercises the bundle cache through its public operations, then looks behind them at the bundle
 * files, the index rows and the running counters. The fixture supplies the cache directory dir_,
 * an open cache_, and helpers that read the index (row, stats, stat_value, count_rows) or open the
 * cache anew (reopen). Cache operations are asynchronous, so the tests pass them through run,
 * which hands back the finished result. A typical test stores blobs, disturbs the disk or the
 * input, calls an operation and compares files, rows and counters. These three can drift apart,
 * and much of what is pinned down here is which of them decides when they do.
 */
#include "host/bundle_cache/bundle_cache.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>

#include "bundle_cache_fixture.hpp"
#include "core/formats/debug_format.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log_capture.hpp"
#include "support/hostile_files.hpp"

namespace kyr::host::cache_test {
namespace {

using CacheTest = BundleCacheFixture;

// A checksum must be 64 lower-case hex characters, and it is checked before a file name is built
// from it. Otherwise "../x" with ".kyrz" appended would name x.kyrz beside the cache directory.
// The six operations share one error text, so a caller sees the same refusal whichever it used.
TEST_F(CacheTest, MalformedChecksumsAreRefusedByEveryOperationBeforeAPathExists) {
  const std::string good(64, 'a');
  const std::vector<std::string> bad = {
      good.substr(0, 63),                                // 63 characters
      good + "a",                                        // 65
      std::string(64, 'A'),                              // upper case
      "../x",                                            // a path
      std::string(63, 'a') + std::string(1, '\0'),       // NUL
      std::string(63, 'a') + "g",                        // not hex
      "",                                                // empty
  };
  // Something for a path-forming remove to hit if it were let through.
  write_text(dir_.parent_path() / "x.kyrz", "outside");
  // Compared again after the loop to show that no refused call moved a counter.
  const auto before = stats();
  for (const auto& checksum : bad) {
    // PrintToString quotes and escapes the value, so the NUL and empty cases stay readable in a
    // failure message.
    SCOPED_TRACE(::testing::PrintToString(checksum));
    // Appending a std::string keeps an embedded NUL, so for that case the error text must carry
    // the byte through instead of ending at it.
    const std::string text = "Invalid checksum format: " + checksum;
    auto get = run(cache_->get(checksum));
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error().kind(), BundleCacheError::Kind::InvalidChecksum);
    EXPECT_EQ(get.error().to_string(), text);
    auto has = run(cache_->has(checksum));
    ASSERT_FALSE(has.has_value());
    EXPECT_EQ(has.error().to_string(), text);
    // These bytes do not hash to the checksum either, so expecting the format error also fixes the
    // order: format first, digest after.
    auto stored = run(cache_->store(checksum, make_blob("x").data));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().to_string(), text);
    auto verified = run(cache_->verify(checksum));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().to_string(), text);
    auto marked = run(cache_->mark_verified(checksum));
    ASSERT_FALSE(marked.has_value());
    EXPECT_EQ(marked.error().to_string(), text);
    auto removed = run(cache_->remove(checksum));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().to_string(), text);
  }
  EXPECT_TRUE(fs::exists(dir_.parent_path() / "x.kyrz"));
  EXPECT_EQ(stats(), before);
}

TEST_F(CacheTest, StoreWritesTheFileTheRowAndTheCounters) {
  const auto blob = make_blob("bundle bytes");
  const auto path = store(blob);
  EXPECT_EQ(path, dir_ / (blob.checksum + ".kyrz"));
  auto content = core::read_file<std::string>(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "bundle bytes");
  const auto r = row(blob.checksum);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size, 12);
  EXPECT_EQ(r->access_count, 0);
  EXPECT_GT(r->stored_at, 0);
  // The digest is checked while storing, so a new row already counts as verified. Its access time
  // starts at the storing time as well, although access_count is still 0.
  EXPECT_EQ(r->last_verified, r->stored_at);
  EXPECT_EQ(r->last_accessed, r->stored_at);
  EXPECT_EQ(stat_value("total_bundles"), 1);
  EXPECT_EQ(stat_value("total_bytes"), 12);
  // Nothing is left behind in staging.
  EXPECT_TRUE(fs::is_empty(dir_ / ".tmp"));
}

// A file on disk whose bytes match the checksum is enough for store to succeed. The offered bytes
// are then ignored, even though their digest differs, and neither the access count nor the
// counters move. With no file in place, the same kind of mismatch is an error, as the next test
// shows.
TEST_F(CacheTest, StoreOfAnExistingFileTrustsItWhateverTheData) {
  const auto blob = make_blob("first");
  store(blob);
  (void)run(cache_->get(blob.checksum));
  // The get before this raised access_count, so a store that wrote a new row would be noticed by
  // the count falling back to 0.
  const auto before_row = row(blob.checksum);
  const auto before = stats();
  auto again = run(cache_->store(blob.checksum, make_blob("other bytes").data));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(row(blob.checksum)->access_count, before_row->access_count);
  EXPECT_EQ(stats(), before);
}

TEST_F(CacheTest, StoreRefusesDataOfAnotherDigest) {
  const auto blob = make_blob("one");
  const auto other = make_blob("two");
  auto stored = run(cache_->store(blob.checksum, other.data));
  ASSERT_FALSE(stored.has_value());
  // The expected digest comes first and the computed one second, so the message tells what the
  // data really was.
  EXPECT_EQ(stored.error().to_string(),
            "Checksum mismatch: expected " + blob.checksum + ", got " + other.checksum);
  EXPECT_FALSE(fs::exists(dir_ / (blob.checksum + ".kyrz")));
  EXPECT_TRUE(fs::is_empty(dir_ / ".tmp"));
  EXPECT_EQ(stat_value("total_bundles"), 0);
}

// A store whose write fails leaves no staging file behind and no bundle file.
TEST_F(CacheTest, AFailedWriteRemovesItsStagingFile) {
  // The blob has 65536 bytes and the limit set below is 4096, so the write breaks off part way,
  // when a staging file may already hold data.
  const auto blob = make_blob(std::string(64 * 1024, 'z'));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns an
  // error that the cache can report.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  // Just the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, but could not undo a lowered hard limit.
  rlimit small = saved;
  small.rlim_cur = 4096;  // writes past 4 KiB fail with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto stored = run(cache_->store(blob.checksum, blob.data));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  // The limit and the signal action belong to the whole process, so both are restored before this
  // assertion, which may leave the test early.
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), BundleCacheError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(dir_ / ".tmp"));
  EXPECT_FALSE(fs::exists(dir_ / (blob.checksum + ".kyrz")));
  EXPECT_EQ(stat_value("total_bundles"), 0);
  // And the cache goes on working.
  EXPECT_EQ(store(blob), dir_ / (blob.checksum + ".kyrz"));
}

TEST_F(CacheTest, GetRecordsAccessesOnlyForFilesThatExist) {
  const auto blob = make_blob("abc");
  // An absent bundle is a success holding an empty optional, not an error, so callers must test
  // two levels before using the path.
  auto missing = run(cache_->get(blob.checksum));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(stat_value("total_fetches"), 0);
  store(blob);
  EXPECT_TRUE(run(cache_->has(blob.checksum)).value());
  auto found = run(cache_->get(blob.checksum));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, dir_ / (blob.checksum + ".kyrz"));
  // The has and the get above each count as one access, which makes 2 in the row and 2 in
  // total_fetches. The earlier get of the missing file added nothing.
  EXPECT_EQ(row(blob.checksum)->access_count, 2);
  EXPECT_EQ(stat_value("total_fetches"), 2);
}

// The file decides presence; the row only follows.
TEST_F(CacheTest, RowsAndFilesOutOfStep) {
  const auto a = make_blob("row without file");
  store(a);
  fs::remove(dir_ / (a.checksum + ".kyrz"));
  (void)run(cache_->get(a.checksum));  // counts nothing
  EXPECT_EQ(stat_value("total_fetches"), 0);
  // Removing a bundle whose file is already gone succeeds, so remove can be repeated.
  ASSERT_TRUE(run(cache_->remove(a.checksum)).has_value());
  EXPECT_TRUE(row(a.checksum).has_value());  // remove leaves the row
  store(a);                                   // rewrites the file, replaces the row
  EXPECT_TRUE(fs::exists(dir_ / (a.checksum + ".kyrz")));
  // Storing over the leftover row counts the bundle once: 1 bundle and 16 bytes, not 2 and 32.
  EXPECT_EQ(stat_value("total_bundles"), 1);
  EXPECT_EQ(stat_value("total_bytes"), 16);

  // The opposite case: a file put there by hand, unknown to the index. It is still found, fetched,
  // marked and removed, because an operation does not need the row to exist.
  const auto b = make_blob("file without row");
  write_text(dir_ / (b.checksum + ".kyrz"), "file without row");
  auto found = run(cache_->get(b.checksum));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(stat_value("total_fetches"), 1);
  ASSERT_TRUE(run(cache_->mark_verified(b.checksum)).has_value());
  EXPECT_EQ(stat_value("total_verifications"), 1);
  ASSERT_TRUE(run(cache_->remove(b.checksum)).has_value());
  EXPECT_FALSE(fs::exists(dir_ / (b.checksum + ".kyrz")));
  // Removing b lowers the totals although its arrival was not counted: 1 - 1 bundles and 16 - 16
  // bytes, both names being 16 characters long. The file of a is still there, so the counters are
  // running sums and not a census of the directory.
  EXPECT_EQ(stat_value("total_bundles"), 0);
  EXPECT_EQ(stat_value("total_bytes"), 0);
}

// verify has three outcomes: true for matching bytes, false for a file with other bytes, and an
// error when there is no file. A caller must not treat the last two alike.
TEST_F(CacheTest, VerifyRecomputesTheDigest) {
  const auto blob = make_blob("verified content");
  const auto path = store(blob);
  EXPECT_TRUE(run(cache_->verify(blob.checksum)).value());
  EXPECT_EQ(stat_value("total_verifications"), 1);

  // The new text has the same 16 bytes in length as the old one, so a size comparison could not
  // tell them apart and the digest has to be computed.
  write_text(path, "tampered content");
  const auto before = row(blob.checksum);
  EXPECT_FALSE(run(cache_->verify(blob.checksum)).value());
  // A failed verification does not count as one and leaves last_verified alone. It did open the
  // entry, though, so access_count still goes up by one.
  EXPECT_EQ(stat_value("total_verifications"), 1);
  EXPECT_EQ(row(blob.checksum)->last_verified, before->last_verified);
  EXPECT_EQ(row(blob.checksum)->access_count, before->access_count + 1);

  const auto absent = make_blob("absent");
  auto missing = run(cache_->verify(absent.checksum));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Bundle not found: " + absent.checksum);
}

// Only a regular file at an entry's name is an entry: a FIFO, a link (to /dev/zero or
// anywhere) or a directory is neither followed nor read, and a store of the real bytes
// takes its place where it can.
TEST_F(CacheTest, WhatIsPlantedAtAnEntrysNameIsNotABundle) {
  const auto blob = make_blob("the real bytes");
  const auto path = dir_ / (blob.checksum + ".kyrz");
  for (const auto kind : kyr::test::kHostileFiles) {
    SCOPED_TRACE(kyr::test::hostile_file_name(kind));
    kyr::test::plant_hostile_file(path, kind, 1 << 20);
    // Both calls run before the branches below, and in this order: a successful store replaces
    // what was planted, after which verify would see the good file.
    auto verified = run(cache_->verify(blob.checksum));
    auto stored = run(cache_->store(blob.checksum, blob.data));
    if (kind == kyr::test::HostileFile::Oversized) {
      // A regular file of other bytes: read, found wrong, replaced.
      EXPECT_FALSE(verified.value());
    } else {
      // NotFound, not false: false is kept for a regular file that was read and hashed.
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().kind(), BundleCacheError::Kind::NotFound);
    }
    if (kind == kyr::test::HostileFile::Directory) {
      // A regular file cannot take the place of a directory, so this store ends in an Io error and
      // the later checks of a good entry do not apply.
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error().kind(), BundleCacheError::Kind::Io);
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    // symlink_status looks at the name itself. With status, a link left in place that leads to a
    // regular file would pass as well.
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    EXPECT_TRUE(run(cache_->verify(blob.checksum)).value());
  }
}

// A truncated or corrupted entry is not kept by a store of the right bytes: it would be
// trusted now and deleted by the next verification, with nothing left to fetch.
TEST_F(CacheTest, StoreReplacesAnEntryWhoseBytesNoLongerMatch) {
  const auto blob = make_blob("complete bundle bytes");
  const auto path = store(blob);
  // Cut to 12 of 21 bytes, last byte changed at equal length, and emptied. The second one shows
  // that comparing sizes would not be enough to decide whether to keep the file.
  for (const std::string damaged : {"complete bun", "complete bundle bytez", ""}) {
    write_text(path, damaged);
    auto stored = run(cache_->store(blob.checksum, blob.data));
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_TRUE(run(cache_->verify(blob.checksum)).value()) << damaged;
  }
  // The three replacements did not add to the count, since each took the place of the same entry.
  EXPECT_EQ(stat_value("total_bundles"), 1);
  // Damaged bytes offered for it are still refused.
  write_text(path, "complete bun");
  // The file on disk and the offered bytes agree with each other here, but neither has the digest
  // asked for, so there is nothing valid to keep or to write.
  auto refused = run(cache_->store(blob.checksum, make_blob("complete bun").data));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), BundleCacheError::Kind::ChecksumMismatch);
}

// Opening an existing cache must leave rows and counters as they were and clear staging of files
// ending in .tmp. Other names there, such as notes.txt, are left alone.
TEST_F(CacheTest, ReopeningKeepsRowsAndCountersAndCleansStaging) {
  const auto blob = make_blob("kept");
  store(blob);
  ASSERT_TRUE(run(cache_->verify(blob.checksum)).value());
  const auto before = stats();
  write_text(dir_ / ".tmp" / "left-over.tmp", "x");
  write_text(dir_ / ".tmp" / "notes.txt", "x");
  fs::create_directory(dir_ / ".tmp" / "x.tmp");  // cannot be unlinked
  {
    core::log::ScopedLogCapture logs;
    reopen();
    // Of the two names ending in .tmp, the file goes quietly and the directory gives the one
    // warning. Failing to clean up does not make opening fail.
    EXPECT_EQ(logs.sink().count("Failed to remove staging file"), 1u);
  }
  EXPECT_EQ(stats(), before);
  EXPECT_TRUE(row(blob.checksum).has_value());
  EXPECT_FALSE(fs::exists(dir_ / ".tmp" / "left-over.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / ".tmp" / "notes.txt"));
  // The stray directory does not keep bundles from being stored.
  const auto next = make_blob("next");
  EXPECT_EQ(store(next), dir_ / (next.checksum + ".kyrz"));
}

// What stands where the index or one of the cache's folders must be is moved aside
// with one warning, and the cache opens and works; a damaged index is made again from
// the bundle files on disk.
TEST_F(CacheTest, OpenMovesAsideWhatStandsInItsWayAndWorks) {
  constexpr std::string_view kDamagedIndex =
      "Bundle cache index was damaged; moved it aside and rebuilt it from the bundle files";
  constexpr std::string_view kNotAFolder = "Moved aside what stood where a bundle cache folder must be";
  // One kind of obstacle and what opening must make of it. The plant runs with the cache closed,
  // and keeps_bundles is false where planting itself destroys the stored bundle.
  struct Case {
    std::string what;
    std::function<void()> plant;
    fs::path aside_dir;   // where the moved entry goes
    std::string aside;    // its name up to the time
    std::string_view warning;
    bool keeps_bundles;
  };
  const auto root = dir_.parent_path();
  // Clears the path and returns it, so that a plant can create its obstacle there in the same
  // expression.
  const auto in_place_of = [](const fs::path& p) {
    fs::remove_all(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"garbage in cache.db",
       [&] { write_text(in_place_of(dir_ / "cache.db"), std::string(4096, '\x5a') + "not a database"); }, dir_,
       "cache.db.damaged-", kDamagedIndex, true},
      {"FIFO at cache.db", [&] { ASSERT_EQ(::mkfifo(in_place_of(dir_ / "cache.db").c_str(), 0600), 0); }, dir_,
       "cache.db.damaged-", kDamagedIndex, true},
      {"file at .tmp", [&] { write_text(in_place_of(dir_ / ".tmp"), "x"); }, dir_, ".tmp.damaged-", kNotAFolder,
       true},
      {"link at .tmp",
       [&] {
         // The link leads to a real directory, so the case shows that a link is moved aside even
         // when following it would have worked.
         fs::create_directory(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", in_place_of(dir_ / ".tmp"));
       },
       dir_, ".tmp.damaged-", kNotAFolder, true},
      {"file at the cache directory", [&] { write_text(in_place_of(dir_), "x"); }, root, "bundle_cache.damaged-",
       kNotAFolder, false},
  };
  const auto kept = make_blob("bundle kept across the damage");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an emptied root and a new cache. The cache is closed before its files
    // are deleted, and again before planting, so no open index is at work on them.
    cache_.reset();
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    reopen();
    // A fatal assertion inside a helper or lambda ends just that function, so the test has to ask
    // for it and stop. The same check after the second reopen also catches a failed plant.
    if (HasFatalFailure()) return;
    store(kept);
    cache_.reset();
    c.plant();
    {
      core::log::ScopedLogCapture logs;
      reopen();
      if (HasFatalFailure()) return;
      EXPECT_EQ(logs.sink().count(c.warning), 1u);
      // Counting warnings of any text as well makes sure that the expected one is not accompanied
      // by others.
      std::size_t warnings = 0;
      for (const auto& e : logs.sink().events()) warnings += e.level == core::log::Level::Warn ? 1 : 0;
      EXPECT_EQ(warnings, 1u);
    }
    // Moved aside under the time in seconds, not removed.
    std::vector<std::string> asides;
    for (const auto& entry : fs::directory_iterator(c.aside_dir)) {
      const auto name = entry.path().filename().string();
      // The index's log files, when it had them, go beside it under the same time.
      if (!name.starts_with(c.aside) || name.ends_with("-wal") || name.ends_with("-shm")) continue;
      asides.push_back(name);
      // Past the prefix there may be digits alone: in "cache.db.damaged-123" the search starts at
      // index 17 and finds nothing else.
      EXPECT_EQ(name.find_first_not_of("0123456789", c.aside.size()), std::string::npos) << name;
    }
    EXPECT_EQ(asides.size(), 1u);
    // Checked without following links, so the link case passes only if a real directory now stands
    // at .tmp.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / ".tmp")));

    // With a damaged index, the row and both totals must come from scanning the bundle files. With
    // an obstacle at .tmp, the index was untouched and simply has to survive.
    if (c.keeps_bundles) {
      EXPECT_TRUE(row(kept.checksum).has_value());
      EXPECT_EQ(stat_value("total_bundles"), 1);
      EXPECT_EQ(stat_value("total_bytes"), static_cast<std::int64_t>(kept.data->size()));
      EXPECT_TRUE(run(cache_->verify(kept.checksum)).value());
    }
    // The reopened cache must also take new work: store, get, verify and a collection, which has
    // to write to the index.
    const auto next = make_blob("stored after " + c.what);
    EXPECT_EQ(store(next), dir_ / (next.checksum + ".kyrz"));
    auto found = run(cache_->get(next.checksum));
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_TRUE(run(cache_->verify(next.checksum)).value());
    EXPECT_TRUE(run(cache_->gc({next.checksum})).has_value());
  }
}

// Collection goes by the directory, not by the rows. It takes regular files directly in the cache
// directory with the exact extension .kyrz that are not in the active set, whether or not the
// index knows them. To std::filesystem, ".kyrz" is a name without an extension, "UPPER.KYRZ" has a
// different one, and the copy in .tmp lies a level deeper.
TEST_F(CacheTest, GcRemovesInactiveBundlesOnly) {
  const auto keep = make_blob("keep me");
  const auto drop1 = make_blob("drop one");
  const auto drop2 = make_blob("drop two!");
  store(keep);
  store(drop1);
  store(drop2);
  write_text(dir_ / ".kyrz", "no extension");
  write_text(dir_ / "UPPER.KYRZ", "other case");
  write_text(dir_ / ".tmp" / (drop1.checksum + ".kyrz"), "in staging");
  write_text(dir_ / "stray.kyrz", "no row");

  auto result = run(cache_->gc({keep.checksum}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->bundles_removed, 3u);
  // "drop one", "drop two!" and "no row" have 8, 9 and 6 bytes, 23 together.
  EXPECT_EQ(result->bytes_freed, 8u + 9u + 6u);
  EXPECT_TRUE(fs::exists(dir_ / (keep.checksum + ".kyrz")));
  EXPECT_FALSE(fs::exists(dir_ / (drop1.checksum + ".kyrz")));
  EXPECT_FALSE(fs::exists(dir_ / "stray.kyrz"));
  for (const char* name : {".kyrz", "UPPER.KYRZ", "cache.db"}) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::exists(dir_ / ".tmp" / (drop1.checksum + ".kyrz")));
  EXPECT_FALSE(row(drop1.checksum).has_value());
  EXPECT_TRUE(row(keep.checksum).has_value());
  // The stray file had no row and still lowers the counters.
  EXPECT_EQ(stat_value("total_bundles"), 0);
  // Three stored blobs gave 7 + 8 + 9 = 24 bytes, and 23 were freed, which leaves 1. Likewise 3 -
  // 3 gives 0 bundles although the kept one is still there.
  EXPECT_EQ(stat_value("total_bytes"), 7 - 6);

  auto db = index();
  auto st = db.prepare("SELECT bundles_removed, bytes_freed, duration_ms FROM gc_history");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_int64(0), 3);
  EXPECT_EQ(st->column_int64(1), 23);
  // The history holds whole milliseconds, so the finer duration in the result is truncated the
  // same way before comparing.
  EXPECT_EQ(st->column_int64(2),
            std::chrono::duration_cast<std::chrono::milliseconds>(result->duration).count());
}

// A run that finds nothing to remove still leaves its history row, so the history counts runs and
// not removals.
TEST_F(CacheTest, GcWithEverythingActiveStillWritesHistory) {
  const auto a = make_blob("a");
  store(a);
  auto result = run(cache_->gc({a.checksum}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->bundles_removed, 0u);
  EXPECT_EQ(count_rows("gc_history"), 1);
  EXPECT_EQ(stat_value("total_bundles"), 1);
}

// What stands at a bundle's name but cannot be collected is left with one warning
// naming it, and the run goes on: it removes the rest, writes its history row and
// lowers the counters by what it removed.
TEST_F(CacheTest, GcSkipsWhatItCannotCollectAndGoesOn) {
  struct Case {
    std::string what;
    std::string name;  // planted in the cache directory
    std::function<void(const fs::path&)> plant;
    std::string reason;
  };
  // The FIFO and the link carry names of 64 hex digits, so they look like real entries and are
  // passed over for their type alone.
  const std::vector<Case> cases = {
      {"directory", "x.kyrz", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"name not UTF-8", "\xff\xfe.kyrz", [](const fs::path& p) { write_text(p, "x"); }, "name is not UTF-8"},
      {"FIFO", std::string(64, 'f') + ".kyrz", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", std::string(64, 'e') + ".kyrz",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
  };
  const auto keep = make_blob("kept bundle");
  store(keep);
  // The cache stays open across the cases, so history rows add up: one more for each run.
  std::int64_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto planted = dir_ / c.name;
    c.plant(planted);
    const auto drop1 = make_blob("dropped one " + c.what);
    const auto drop2 = make_blob("dropped two " + c.what);
    store(drop1);
    store(drop2);
    const auto before = stats();
    core::log::ScopedLogCapture logs;
    auto result = run(cache_->gc({keep.checksum}));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    runs += 1;
    EXPECT_EQ(result->bundles_removed, 2u);
    EXPECT_EQ(result->bytes_freed, drop1.data->size() + drop2.data->size());
    EXPECT_FALSE(fs::exists(dir_ / (drop1.checksum + ".kyrz")));
    EXPECT_FALSE(fs::exists(dir_ / (drop2.checksum + ".kyrz")));
    EXPECT_TRUE(fs::exists(dir_ / (keep.checksum + ".kyrz")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
    EXPECT_EQ(count_rows("gc_history"), runs);
    // Down by the two dropped blobs and no more: a skipped entry is not taken off the totals.
    EXPECT_EQ(stat_value("total_bundles"), before.at("total_bundles") - 2);

    ASSERT_EQ(logs.sink().count("Skipping bundle cache entry that cannot be collected"), 1u);
    const auto warning = *logs.sink().find("Skipping bundle cache entry that cannot be collected");
    ASSERT_NE(warning.field("entry"), nullptr);
    ASSERT_NE(warning.field("reason"), nullptr);
    const auto entry = warning.field("entry")->to_string();
    EXPECT_EQ(warning.field("reason")->to_string(), c.reason);
    // Named, with bytes that are not UTF-8 escaped, never written raw.
    EXPECT_TRUE(core::is_valid_utf8(entry)) << entry;
    // Only the end is compared, so the logged entry may have a directory in front of the name.
    EXPECT_TRUE(entry.ends_with(core::escape_control_chars(c.name))) << entry;
    // Taken away before the next case, which would otherwise log a second warning for this entry.
    fs::remove_all(planted);
  }
  EXPECT_TRUE(run(cache_->verify(keep.checksum)).value());
}

// A blob reference protects its bundle even when the active set is empty. It may be recorded
// before the bundle is stored, and it is kept in the index, so it still holds after reopening.
TEST_F(CacheTest, ReferencedBlobsSurviveGcAndRestartUntilUnreferenced) {
  const auto blob = make_blob("blob bytes");
  ASSERT_TRUE(run(cache_->put_blob_ref("m@1.0.0", "k", blob.checksum)).has_value());
  store(blob);
  ASSERT_TRUE(run(cache_->gc({})).has_value());
  reopen();
  ASSERT_TRUE(run(cache_->gc({})).has_value());
  EXPECT_TRUE(fs::exists(dir_ / (blob.checksum + ".kyrz")));
  EXPECT_EQ(run(cache_->get_blob_ref("m@1.0.0", "k")).value(), blob.checksum);
  EXPECT_TRUE(run(cache_->delete_blob_ref("m@1.0.0", "k")).value());
  // Deleting tells whether there was a reference: true the first time, false once it is gone. Only
  // then does the next collection take the bundle.
  EXPECT_FALSE(run(cache_->delete_blob_ref("m@1.0.0", "k")).value());
  auto result = run(cache_->gc({}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->bundles_removed, 1u);
  EXPECT_FALSE(fs::exists(dir_ / (blob.checksum + ".kyrz")));
}

// A prefix is compared byte by byte, and keys come back in byte order, which puts % (0x25) before
// / (0x2f), _ (0x5f) and b (0x62). As SQL LIKE patterns, "a%" and "a_" would match far more than
// the single key expected. The key ending in 0xff is the highest under "a/" and checks the upper
// end of that range.
TEST_F(CacheTest, BlobRefListingMatchesPrefixesAsBytes) {
  const auto blob = make_blob("v");
  for (const char* key : {"a/1", "a/2", "a%", "a_", "ab", "b", "", "a/\xff"}) {
    ASSERT_TRUE(run(cache_->put_blob_ref("m", key, blob.checksum)).has_value());
  }
  // Has the prefix "a/" but sits under another first argument, so it must not appear in any list
  // below.
  ASSERT_TRUE(run(cache_->put_blob_ref("other", "a/3", blob.checksum)).has_value());
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"", {"", "a%", "a/1", "a/2", "a/\xff", "a_", "ab", "b"}},
      {"a/", {"a/1", "a/2", "a/\xff"}},
      {"a%", {"a%"}},
      {"a_", {"a_"}},
      {"%", {}},
      {"c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(run(cache_->list_blob_refs("m", c.prefix)).value(), c.keys);
  }
}

}  // namespace
}  // namespace kyr::host::cache_test
