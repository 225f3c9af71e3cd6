/*
 * Exercises the file watcher against real directories and against injected batches, then the
 * hot-reload task on top of it. Tests get changes by polling: an empty poll means nothing is
 * ready, and a value holds either a list of paths or an error. Most waits are polls with a
 * 30-second limit, so slow machines do not fail them. The task tests feed a watcher by hand, move
 * it into the task and cancel once the log shows which wait was reached.
 */
#include "host/deploy/file_watcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/tarn/manifest_validation.hpp"
#include "host/deploy/hot_reload_task.hpp"
#include "support/deploy_fixture.hpp"

namespace kyr::host::testing {
namespace {

using Paths = std::vector<fs::path>;

// Polls until a batch comes, with a generous deadline.
std::optional<core::ResultOf<Paths, HotReloadError>> next_batch(FileWatcher& watcher) {
  // The deadline uses the steady clock, so a change of the system time cannot shorten or extend
  // it. When it passes, the result is nullopt; an error from the watcher is returned at once as a
  // batch.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (auto polled = watcher.poll_changes()) return polled;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(WatchSetTest, ManifestFilesInOrderWithoutChecks) {
  auto manifest = core::tarn::validate_tarn_manifest(module_tarn("m", "1.0.0"));
  ASSERT_TRUE(manifest.has_value());
  // Nothing exists under /d, so the set is built from the manifest alone. kyr.tarn comes first,
  // and relative artefact paths are joined to the directory.
  EXPECT_EQ(build_watch_set("/d", *manifest), (Paths{"/d/kyr.tarn", "/d/bin/module.wasm"}));
  manifest->artifacts.clear();
  EXPECT_EQ(build_watch_set("/d", *manifest), (Paths{"/d/kyr.tarn"}));
  // An absolute asset path stays as it is, because joining an absolute path to a directory yields
  // the absolute path.
  manifest->assets = std::unordered_map<std::string, core::tarn::AssetSpec>{{"a", {.path = "/abs/a.txt"}}};
  EXPECT_EQ(build_watch_set("/d", *manifest), (Paths{"/d/kyr.tarn", "/abs/a.txt"}));
}

TEST(FileWatcherTest, WritesAndRenameSavesArriveDebounced) {
  auto dir = core::TempDir::create().value();
  const auto file = dir.path() / "kyr.tarn";
  const auto other = dir.path() / "other.txt";
  write_text(file, "a");
  write_text(other, "a");
  auto watcher = FileWatcher::create(std::chrono::milliseconds(30));
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE(watcher->watch(file).has_value());
  // The writes made before watch() must not be reported.
  EXPECT_FALSE(watcher->poll_changes().has_value());

  // Several writes in a row come as one path.
  for (int i = 0; i < 5; ++i) write_text(file, std::to_string(i));
  auto batch = next_batch(*watcher);
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ(**batch, Paths{file});

  // An unwatched neighbour is ignored; a save by rename counts.
  write_text(other, "b");
  // A rename puts a different file at the watched path. The write after it shows that watching
  // follows the path and not the file that was there first.
  save_by_rename(file, "renamed");
  batch = next_batch(*watcher);
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ(**batch, Paths{file});
  // And the file is still watched after the rename.
  write_text(file, "again");
  batch = next_batch(*watcher);
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ(**batch, Paths{file});
}

TEST(FileWatcherTest, ErrorsAndTheirTexts) {
  auto watcher = FileWatcher::create(std::chrono::milliseconds(0));
  ASSERT_TRUE(watcher.has_value());
  auto missing = watcher->watch("/nonexistent/kyr.tarn");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Invalid path: File does not exist: /nonexistent/kyr.tarn");

  // Batches come out one per poll, in order; an empty event batch is an empty list.
  watcher->inject_for_test({FileChangeBatch::Events{{"/a"}}});
  watcher->inject_for_test({FileChangeBatch::Events{}});
  watcher->inject_for_test({FileChangeBatch::Errors{{"e1", "e2"}}});
  EXPECT_EQ(watcher->poll_changes()->value(), Paths{"/a"});
  EXPECT_EQ(watcher->poll_changes()->value(), Paths{});
  auto errors = watcher->poll_changes();
  ASSERT_TRUE(errors.has_value() && !errors->has_value());
  EXPECT_EQ(errors->error().to_string(), "Watch error: File watch errors: [e1, e2]");
  EXPECT_FALSE(watcher->poll_changes().has_value());
  watcher->close_for_test();
  auto closed = watcher->poll_changes();
  // A closed channel gives a value holding an error, unlike the empty poll just before, so a
  // caller can tell a dead watcher from an idle one.
  ASSERT_TRUE(closed.has_value() && !closed->has_value());
  EXPECT_EQ(closed->error().to_string(), "Channel error: Failed to receive event: receiving on a closed channel");
}

TEST(FileWatcherTest, AZeroDebounceStillDelivers) {
  auto dir = core::TempDir::create().value();
  const auto file = dir.path() / "f";
  write_text(file, "a");
  auto watcher = FileWatcher::create(std::chrono::nanoseconds(0));
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE(watcher->watch(dir.path()).has_value());  // a directory: its direct entries
  write_text(file, "b");
  auto batch = next_batch(*watcher);
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  // The file is searched for instead of comparing the whole list, since a directory watch may
  // report other entries too.
  EXPECT_NE(std::ranges::find(**batch, file), (*batch)->end());
}

// Drains what is queued, then checks that a write to `file` is still seen.
void expect_still_watched(FileWatcher& watcher, const fs::path& file) {
  // The pause lets events still on their way arrive, so that the drain removes them and they are
  // not taken for the new write.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (watcher.poll_changes()) {
  }
  write_text(file, "again");
  // A late batch may name other paths only, so up to 20 batches are looked at before giving up.
  for (int i = 0; i < 20; ++i) {
    auto batch = next_batch(watcher);
    ASSERT_TRUE(batch.has_value() && batch->has_value()) << "no change seen for " << file;
    if (std::ranges::find(**batch, file) != (*batch)->end()) return;
  }
  ADD_FAILURE() << "no change seen for " << file;
}

// A watched directory that is removed and made again, or swapped with its parent, is
// watched again; its loss is logged. With a watched parent the new directory is picked
// up from the parent's events, without one by the periodic retry.
TEST(FileWatcherTest, AReplacedDirectoryIsWatchedAgain) {
  struct Case {
    const char* what;
    bool watch_parent;
    bool swap_parent;
  };
  for (const auto& c : {Case{"bin removed and made again", true, false},
                        Case{"bin removed, parent unwatched", false, false},
                        Case{"module directory swapped", true, true}}) {
    SCOPED_TRACE(c.what);
    auto tmp = core::TempDir::create().value();
    const auto root = tmp.path() / "module";
    const auto bin = root / "bin";
    const auto file = bin / "module.wasm";
    write_text(root / "kyr.tarn", "t");
    write_text(file, "a");
    auto watcher = FileWatcher::create(std::chrono::milliseconds(20));
    ASSERT_TRUE(watcher.has_value());
    if (c.watch_parent) { ASSERT_TRUE(watcher->watch(root / "kyr.tarn").has_value()); }
    ASSERT_TRUE(watcher->watch(file).has_value());
    // The second round replaces the directory again, which shows that a restored watch recovers
    // just like the first one.
    for (int round = 0; round < 2; ++round) {
      // A fresh capture for each round keeps the messages of round 0 from satisfying the checks of
      // round 1.
      core::log::ScopedLogCapture capture;
      if (c.swap_parent) {
        // The round number keeps the targets apart (old0, old1), as the directory moved away first
        // is still there.
        fs::rename(root, tmp.path() / ("old" + std::to_string(round)));
        write_text(root / "kyr.tarn", "t");
      } else {
        fs::remove_all(bin);
      }
      write_text(file, "b");
      // Writing starts only after the restore is logged, since a write made earlier could fall
      // into the gap without a watch.
      ASSERT_TRUE(kyr::test::eventually([&] { return capture.sink().count("File watch restored for " + bin.string()) > 0; },
                                        std::chrono::seconds(30)));
      EXPECT_GE(capture.sink().count("File watch lost for " + bin.string() + ": watching it again when it is back"), 1U);
      expect_still_watched(*watcher, file);
      if (c.watch_parent) expect_still_watched(*watcher, root / "kyr.tarn");
    }
  }
}

// The reload task over a watcher fed by hand.
class ReloadTaskTest : public DeployFixture {
 protected:
  core::TaskHandle start(FileWatcher watcher, std::chrono::nanoseconds debounce, core::CancellationToken token) {
    // The shared pointer lets the lambda be copied while the watcher itself is only moved. The
    // body takes the watcher out and empties the optional, so it can run just once.
    auto shared = std::make_shared<std::optional<FileWatcher>>(std::move(watcher));
    auto body = [shared, debounce, dir = data_.path() / "nowhere", host = host_](core::CancellationToken t) {
      FileWatcher w = std::move(**shared);
      shared->reset();
      return hot_reload_task(std::move(w), debounce, dir, host, host->last_dev_reload, std::move(t),
                             HotReloadTimings{std::chrono::milliseconds(20), std::chrono::seconds(0)});
    };
    return core::spawn_task(runtime_.executor(), "test_reload", token, std::move(body));
  }

  void expect_ends_on_cancel(const char* waiting_line, std::function<void(FileWatcher&)> feed,
                             std::chrono::nanoseconds debounce) {
    core::log::ScopedLogCapture capture;
    auto watcher = FileWatcher::create(debounce);
    ASSERT_TRUE(watcher.has_value());
    // The batch is queued before the task takes the watcher, so the task finds it on polling
    // without depending on timing.
    feed(*watcher);
    core::CancellationToken token;
    auto task = start(std::move(*watcher), debounce, token);
    // Cancelling only after this line is logged makes sure the task has got as far as the wait
    // under test.
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : capture.sink().events()) {
        if (e.message.starts_with(waiting_line)) return true;
      }
      return false;
    })) << waiting_line;
    token.cancel();
    // The join is limited to 30 seconds, far below the two-hour wait of the last case, so there
    // only a wait that cancellation interrupts can pass.
    auto joined = run(task.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(joined.has_value());
    const auto shown = (data_.path() / "nowhere").string();
    EXPECT_TRUE(capture.sink().find(fmt::format("Hot-reload task stopping for {} (cancellation requested)", shown)));
    EXPECT_TRUE(capture.sink().find(fmt::format("Hot-reload background task stopped for: {}", shown)));
  }
};

// Each call picks its wait through what it feeds in. For the last one the debounce is 1 hour,
// 3600000 ms, and doubling it gives the 7200000 ms in the expected line.
TEST_F(ReloadTaskTest, CancellationEndsEachWait) {
  // The idle wait.
  expect_ends_on_cancel("Hot-reload background task started for: ", [](FileWatcher&) {}, std::chrono::milliseconds(10));
  // The wait after a watcher error.
  expect_ends_on_cancel(
      "Retrying in 2 seconds...", [](FileWatcher& w) { w.inject_for_test({FileChangeBatch::Errors{{"boom"}}}); },
      std::chrono::milliseconds(10));
  // The debounce wait after a (here failing) reload: twice an hour.
  expect_ends_on_cancel(
      "Waiting 7200000ms for debouncer to deliver in-flight events",
      [](FileWatcher& w) { w.inject_for_test({FileChangeBatch::Events{{"/x"}}}); }, std::chrono::hours(1));
}

}  // namespace
}  // namespace kyr::host::testing
