#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "host/deploy/deploy_support.hpp"
#include "host/deploy/directory_load.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "host/deploy/module_reload.hpp"
#include "support/deploy_fixture.hpp"

namespace kyr::host::testing {
namespace {

bool logged_with_prefix(const core::log::ScopedLogCapture& capture, std::string_view prefix) {
  for (const auto& event : capture.sink().events()) {
    if (event.message.starts_with(prefix)) return true;
  }
  return false;
}

std::size_t count_with(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

class DevReloadTest : public DeployFixture {
 protected:
  // No cool-down, so that one test can reload several times in a row.
  HotReloadTimings quick{std::chrono::milliseconds(20), std::chrono::seconds(0)};

  // Deploys the directory module `echo` at `dir` from modules.toml; its instance.
  std::optional<core::ModuleId> deploy_echo(const fs::path& dir) {
    write_modules_toml("version = \"1.0\"\nmodules = [[\"echo\"]]\n");
    EXPECT_EQ(run(load_modules_from_manifest(host_, quick)).value_or(0), 1U);
    return directory_module(dir);
  }

  std::vector<core::Event> unloaded_events() {
    std::vector<core::Event> out;
    for (auto& e : events_->events()) {
      if (e.topic == kModuleUnloadedTopic) out.push_back(std::move(e));
    }
    return out;
  }

  // Makes the change and waits for the directory's module to be replaced by a new
  // instance that answers; checks the old one is gone everywhere and was announced. A
  // change that lands while the task drains after its previous reload is dropped by
  // design, so the change is made again when no reload follows it.
  core::ModuleId change_and_expect_reload(const fs::path& dir, const core::ModuleId& old,
                                          const std::function<void()>& change) {
    std::optional<core::ModuleId> now;
    bool replaced = false;
    for (int attempt = 0; attempt < 6 && !replaced; ++attempt) {
      change();
      replaced = eventually(
          [&] {
            now = directory_module(dir);
            return now && *now != old && answers(*now);
          },
          std::chrono::seconds(10));
    }
    EXPECT_TRUE(replaced) << "no reload of " << dir;
    if (!replaced || !now) return old;
    EXPECT_FALSE(wasm_->has_module(old));
    const auto ids = registered();
    EXPECT_EQ(std::ranges::count(ids, old), 0);
    EXPECT_EQ(std::ranges::count(ids, *now), 1);
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : unloaded_events()) {
        if (e.source == core::ModuleId{"sys", "1.0.0", ""} && e.payload) {
          const std::string text(e.payload->begin(), e.payload->end());
          if (text.find(old.to_string()) != std::string::npos) return true;
        }
      }
      return false;
    }));
    return *now;
  }
};

TEST_F(DevReloadTest, SavedChangesEachReloadTheModuleOnce) {
  const auto dir = module_dir("echo", "1.0.0");
  write_modules_toml("version = \"1.0\"\n[[modules]]\nbundle = \"echo\"\n");
  auto deployed = run(load_modules_from_manifest(host_, quick));
  ASSERT_TRUE(deployed.has_value()) << deployed.error().to_string();
  EXPECT_EQ(*deployed, 1U);
  auto first = directory_module(dir);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(answers(*first));
  EXPECT_EQ(registered(), std::vector<core::ModuleId>{*first});

  // An in-place write.
  auto second = change_and_expect_reload(dir, *first, [&] {
    write_text(dir / "kyr.tarn", module_tarn("echo", "1.0.0", "[ext]\nnote = \"in place\"\n"));
  });
  // A save by rename replaces the watched file's inode.
  auto third = change_and_expect_reload(dir, second, [&] {
    save_by_rename(dir / "kyr.tarn", module_tarn("echo", "1.0.0", "[ext]\nnote = \"renamed\"\n"));
  });
  // A version bump: the old version is replaced, not left beside the new one.
  auto fourth = change_and_expect_reload(dir, third, [&] { write_text(dir / "kyr.tarn", module_tarn("echo", "1.1.0")); });
  EXPECT_EQ(fourth.version, "1.1.0");
  // A new artifact.
  auto fifth = change_and_expect_reload(
      dir, fourth, [&] { save_by_rename(dir / "bin" / "module.wasm", guest_bytes("echo_quiet")); });
  EXPECT_EQ(registered(), std::vector<core::ModuleId>{fifth});

  // Each change reloaded once: four reloads, each with its audit records; a late extra
  // reload would show here as a fifth.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(directory_module(dir), fifth);
  const auto lines = audit_lines();
  EXPECT_EQ(count_with(lines, "runtime.reload_module.started"), 4U);
  EXPECT_EQ(count_with(lines, "runtime.reload_module.completed"), 4U);
  EXPECT_EQ(count_with(lines, "\"public_key\":\"system\""), 8U);
  EXPECT_EQ(unloaded_events().size(), 4U);
}

TEST_F(DevReloadTest, AChangeWithinTheCooldownWaitsForItsEnd) {
  const auto dir = module_dir("echo", "1.0.0");
  write_modules_toml("version = \"1.0\"\nmodules = [[\"echo\"]]\n");
  HotReloadTimings cooldown{std::chrono::milliseconds(20), std::chrono::seconds(2)};
  ASSERT_EQ(run(load_modules_from_manifest(host_, cooldown)).value_or(0), 1U);
  const auto first = directory_module(dir);
  ASSERT_TRUE(first.has_value());
  // Another directory reloaded a moment ago.
  auto mark = [](std::shared_ptr<LastDevReload> last) -> boost::asio::awaitable<int> {
    auto held = co_await last->lock();
    *held = std::chrono::steady_clock::now();
    co_return 0;
  };
  run(mark(host_->last_dev_reload));
  core::log::ScopedLogCapture capture;
  write_text(dir / "kyr.tarn", module_tarn("echo", "1.0.1"));
  EXPECT_TRUE(eventually([&] { return logged_with_prefix(capture, "Deferring file change events to the end of the global cooldown ("); }));
  // The change is not lost: it loads once the cool-down is over.
  EXPECT_TRUE(eventually([&] {
    const auto now = directory_module(dir);
    return now && now->version == "1.0.1" && answers(*now);
  }));
  EXPECT_FALSE(wasm_->has_module(*first));
  EXPECT_EQ(count_with(audit_lines(), "runtime.reload_module.started"), 1U);
}

// Saves in quick succession: those within the cool-down after the first reload are
// gathered and loaded at its end, so the last save is what runs.
TEST_F(DevReloadTest, RapidSavesEndWithTheLastOneLoaded) {
  const auto dir = module_dir("echo", "1.0.0");
  write_modules_toml("version = \"1.0\"\nmodules = [[\"echo\"]]\n");
  HotReloadTimings cooldown{std::chrono::milliseconds(20), std::chrono::seconds(2)};
  ASSERT_EQ(run(load_modules_from_manifest(host_, cooldown)).value_or(0), 1U);
  for (int i = 1; i <= 6; ++i) {
    save_by_rename(dir / "kyr.tarn", module_tarn("echo", fmt::format("1.0.{}", i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(eventually([&] {
    const auto now = directory_module(dir);
    return now && now->version == "1.0.6" && answers(*now);
  }));
  EXPECT_EQ(registered().size(), 1U);
}

// A save caught half-written does not load: the old module keeps running, with a
// warning, and the completing write loads.
TEST_F(DevReloadTest, AHalfWrittenSaveKeepsTheOldModuleUntilTheWriteCompletes) {
  const auto dir = module_dir("echo", "1.0.0");
  const auto first = deploy_echo(dir);
  ASSERT_TRUE(first.has_value());
  const auto full = guest_bytes("echo_quiet");
  core::log::ScopedLogCapture capture;
  write_text(dir / "bin" / "module.wasm", full.substr(0, full.size() / 2));
  EXPECT_TRUE(eventually([&] {
    return logged_with_prefix(capture, fmt::format("Keeping {} running: the new version does not load: "
                                                   "Module load error: Failed to load WASM module: ",
                                                   first->to_string()));
  }));
  EXPECT_EQ(directory_module(dir), first);
  EXPECT_TRUE(answers(*first));
  EXPECT_EQ(registered(), std::vector<core::ModuleId>{*first});
  EXPECT_TRUE(unloaded_events().empty());

  change_and_expect_reload(dir, *first, [&] { write_text(dir / "bin" / "module.wasm", full); });
}

// Replacing the artifact's directory, or the whole module directory, keeps the module
// watched: every replacement reloads it.
TEST_F(DevReloadTest, ReplacedDirectoriesKeepReloading) {
  const auto dir = module_dir("echo", "1.0.0");
  auto current = deploy_echo(dir);
  ASSERT_TRUE(current.has_value());
  for (int round = 0; round < 2; ++round) {
    current = change_and_expect_reload(dir, *current, [&] {
      fs::remove_all(dir / "bin");
      write_text(dir / "bin" / "module.wasm", guest_bytes("echo"));
    });
  }
  int swaps = 0;
  for (int round = 0; round < 2; ++round) {
    current = change_and_expect_reload(dir, *current, [&] {
      fs::rename(dir, data_.path() / ("swapped-out-" + std::to_string(swaps++)));
      write_text(dir / "kyr.tarn", module_tarn("echo", "1.0.0", fmt::format("[ext]\nnote = \"{}\"\n", swaps)));
      write_text(dir / "bin" / "module.wasm", guest_bytes("echo"));
    });
  }
  // And a plain save after the swaps.
  change_and_expect_reload(dir, *current, [&] { save_by_rename(dir / "kyr.tarn", module_tarn("echo", "1.0.0")); });
}

TEST_F(DevReloadTest, AFailedReloadKeepsWatchingAndTheNextSaveLoads) {
  const auto dir = module_dir("echo", "1.0.0");
  const auto first = deploy_echo(dir);
  ASSERT_TRUE(first.has_value());
  core::log::ScopedLogCapture capture;
  write_text(dir / "kyr.tarn", "not toml [");
  EXPECT_TRUE(eventually([&] { return logged_with_prefix(capture, "❌ Automatic reload failed: Module load error: Invalid manifest: "); }));
  // The failed read changed nothing.
  EXPECT_EQ(directory_module(dir), first);
  change_and_expect_reload(dir, *first, [&] { write_text(dir / "kyr.tarn", module_tarn("echo", "1.0.0")); });
  const auto lines = audit_lines();
  EXPECT_EQ(count_with(lines, "runtime.reload_module.completed"), 1U);
  EXPECT_EQ(count_with(lines, "runtime.reload_module.failed"), 0U);  // an unreadable manifest writes none
}

TEST_F(DevReloadTest, ShutdownStopsTheReloadTaskAndAnnouncesTheModule) {
  const auto dir = module_dir("echo", "1.0.0");
  const auto id = deploy_echo(dir);
  ASSERT_TRUE(id.has_value());
  auto docs = core::TempDir::create().value();
  host_->docs_store->insert("echo", docs.release());
  const auto docs_dir = host_->docs_store->get("echo").value();

  ASSERT_TRUE(run(shutdown_module(host_, *id)).has_value());
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(wasm_->has_module(*id));
  EXPECT_FALSE(fs::exists(docs_dir));
  auto tasks_empty = [](std::shared_ptr<HostRuntime> host) -> boost::asio::awaitable<bool> {
    auto tasks = co_await host->hot_reload_tasks->lock();
    auto tokens = co_await host->hot_reload_cancellations->lock();
    co_return tasks->empty() && tokens->empty();
  };
  EXPECT_TRUE(run(tasks_empty(host_)));
  EXPECT_TRUE(eventually([&] { return unloaded_events().size() == 1; }));
  // Nothing reloads after the final unload.
  write_text(dir / "kyr.tarn", module_tarn("echo", "1.0.0", "[ext]\nnote = \"late\"\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(registered().empty());

  // The second shutdown of the same id: the registry no longer holds it.
  auto again = run(shutdown_module(host_, *id));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().to_string().starts_with("Registry initialization failed: Failed to unregister module: "));
  host_->ready.store(false);
  EXPECT_EQ(run(shutdown_module(host_, *id)).error().to_string(), "Host not ready");
}

TEST_F(DevReloadTest, AModuleLeftRegisteredByAFailedLoadIsReplacedNextTime) {
  // A guest whose init fails: the directory load registers it, then fails.
  const auto dir = module_dir("echo", "1.0.0", {}, "init_code7");
  const auto first = run(load_directory_module(host_, dir));
  ASSERT_FALSE(first.result.has_value());
  ASSERT_TRUE(first.registered.has_value());
  {
    auto record = [](std::shared_ptr<HostRuntime> host, core::ModuleId id, fs::path d) -> boost::asio::awaitable<int> {
      auto table = co_await host->module_directories->lock();
      table->insert_or_assign(id, d);
      co_return 0;
    };
    run(record(host_, *first.registered, dir));
  }
  write_text(dir / "bin" / "module.wasm", guest_bytes("echo"));
  auto reloaded = run(reload_module_from_directory(host_, dir));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
  const auto now = directory_module(dir);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(answers(*now));
  EXPECT_EQ(registered(), std::vector<core::ModuleId>{*now});
}

}  // namespace
}  // namespace kyr::host::testing
