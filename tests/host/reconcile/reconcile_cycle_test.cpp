/*
 * Drives single reconciliation cycles against fake runtimes, a fake registry and a real bundle
 * cache directory, and checks the returned statistics together with the calls and log lines they
 * stand for. A test places modules, caches their bundles or offers them on the peer, marks some as
 * running, then runs a cycle that compares placements with what runs. Failures are remembered in a
 * cool-down map that the test owns and passes in again. The cycle number handed in decides whether
 * unused bundles are collected afterwards.
 */
#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "host/reconcile/reconcile_cycle.hpp"
#include "host/reconcile/reconcile_module.hpp"
#include "host/reconcile/reconcile_fixture.hpp"

namespace kyr::host::reconcile_test {
namespace {

using namespace std::chrono_literals;

// Adds to the shared fixture a one-call cycle and a way to backdate cached files.
class ReconcileCycleTest : public ReconcileFixture {
 protected:
  // By default no failures are remembered and the cycle number is 2, which is not a collection
  // cycle. Tests of the collection pass 0 or another number.
  ReconcileResult<ReconciliationStats> cycle(FailureCooldowns* cooldowns = nullptr, std::uint64_t total_cycles = 2) {
    ReconciliationTotals totals;
    totals.total_cycles = total_cycles;
    return run(reconcile_cycle(host_, cooldowns, settings_, totals));
  }

  // Makes the file look stored an hour ago, before any collection of the test began.
  void age(const std::string& checksum) {
    fs::last_write_time(cached_path(checksum), fs::file_time_type::clock::now() - 1h);
  }

  // Read anew by each cycle, so a test may replace the clock before its first call.
  ReconcileSettings settings_;
};

// The numbers follow from the set-up: 3 placed; 2 running, beta and the stray; 1 fetched, beta's
// bundle; 1 loaded, alpha from the cache; 1 orphan, the stray; 1 error, gamma.
TEST_F(ReconcileCycleTest, WorkedExampleLoadsFetchesFailsAndStopsAnOrphan) {
  core::log::ScopedLogCapture logs;
  const auto a = make_bundle("alpha");
  const auto b = make_bundle("beta");
  const auto c = make_bundle("gamma");
  cache(a);   // alpha: bundle here, not running
  offer(b);   // beta: runs natively, its bundle only on the peer
  const auto alpha = place("alpha", a);
  const auto beta = place("beta", b);
  const auto gamma = place("gamma", c);  // gamma: no one has its bundle
  native_->run(beta);
  const ModuleId orphan{"stray", "0.1.0", "x"};
  native_->run(orphan);

  FailureCooldowns cooldowns;
  // Two hours is well past the cool-down, so alpha is tried rather than skipped.
  cooldowns[alpha] = settings_.clock->now() - 2h;  // an old failure, cleared by success
  auto stats = cycle(&cooldowns);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  // Fields not set here keep their defaults and are compared too, so an unexpected skip or
  // collection also fails the test.
  ReconciliationStats want;
  want.registered = 3;
  want.running = 2;
  want.fetched = 1;
  want.loaded = 1;
  want.orphans = 1;
  want.total_registered = 3;
  want.errors = 1;
  EXPECT_EQ(*stats, want);

  EXPECT_EQ(wasm_->load_calls(), std::vector<ModuleId>{alpha});
  EXPECT_TRUE(wasm_->artefacts_readable);
  EXPECT_EQ(native_->unload_calls(), std::vector<ModuleId>{orphan});
  EXPECT_TRUE(cached(b.checksum));
  // Success removes an entry and failure adds one, and beta, which succeeded without having an
  // entry, gains none.
  EXPECT_FALSE(cooldowns.contains(alpha));
  EXPECT_FALSE(cooldowns.contains(beta));
  EXPECT_TRUE(cooldowns.contains(gamma));
  auto failed = logs.sink().find("Module reconciliation failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->field("module")->text(), "gamma@1.2.0/i1");
  EXPECT_TRUE(failed->field("error")->text().starts_with("Bundle fetch failed: ")) << failed->field("error")->text();
  EXPECT_EQ(logs.sink().count("Module reconciled"), 2u);
  EXPECT_EQ(logs.sink().count("Stopped orphan module"), 1u);
  EXPECT_EQ(logs.sink().count("Running garbage collection"), 0u);
}

// Without the list of placements every running module would look like an orphan, so the cycle must
// return the error before it stops anything. Cycle number 0 would otherwise also be due for a
// collection.
TEST_F(ReconcileCycleTest, AFailedPlacedListingEndsTheCycleSilently) {
  core::log::ScopedLogCapture logs;
  native_->run({"stray", "0.1.0", "x"});
  registry_->fail_placed_listing_with(core::CoreError::registry("down"));
  auto stats = cycle(nullptr, 0);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string().rfind("Registry error: ", 0), 0u) << stats.error().to_string();
  EXPECT_TRUE(native_->unload_calls().empty());
  EXPECT_EQ(logs.sink().count("Retrieved placement-filtered modules for this node"), 0u);
}

TEST_F(ReconcileCycleTest, PlacementCountsNeverWrapAndTheTotalFallsBack) {
  place("one", std::nullopt);
  const ModuleId extra{"elsewhere", "1.0.0", "z"};
  // The node is told of 2 placed modules while the registry holds 1 record. Unsigned 1 - 2 would
  // wrap to a huge number, so the skipped count has to stop at 0.
  registry_->placed_modules_are(std::vector<ModuleId>{{"one", "1.2.0", "i1"}, extra});
  auto stats = cycle();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->registered, 2u);
  EXPECT_EQ(stats->total_registered, 1u);
  EXPECT_EQ(stats->placement_skipped, 0u);

  // When the full listing fails, the total takes the number of placed modules, 2, and the cycle
  // still succeeds.
  registry_->fail_listing_with(core::CoreError::registry("down"));
  stats = cycle();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_registered, 2u);
  EXPECT_EQ(stats->placement_skipped, 0u);
}

// Modules of every runtime count as running: a WebAssembly module is loaded once, not
// on every cycle.
TEST_F(ReconcileCycleTest, AWebAssemblyModuleIsLoadedOnceAcrossCycles) {
  const auto bundle = make_bundle("echo");
  offer(bundle);
  const auto id = place("echo", bundle);
  for (int i = 0; i < 3; ++i) {
    auto stats = cycle();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->loaded, i == 0 ? 1u : 0u);
    // The count is taken before loading, so the cycle that loads the module still reports 0.
    EXPECT_EQ(stats->running, i == 0 ? 0u : 1u);
    EXPECT_EQ(stats->orphans, 0u);
  }
  EXPECT_EQ(wasm_->load_calls(), std::vector<ModuleId>{id});
}

// Orphans of every runtime go through their runtime's unload; the registration stays.
TEST_F(ReconcileCycleTest, OrphansOfEveryRuntimeAreUnloadedAndKeepTheirRegistration) {
  const auto placed_elsewhere = place("remote", std::nullopt);
  // With nothing placed here, all three running modules are orphans, including the one that has a
  // record.
  registry_->placed_modules_are(std::vector<ModuleId>{});
  process_->run(placed_elsewhere);
  wasm_->run({"w", "1.0.0", "a"});
  native_->run({"n", "1.0.0", "a"});
  // One failed unload must not keep the others from being stopped: 3 orphans give 2 stopped and 1
  // error.
  native_->fail_unload = true;
  core::log::ScopedLogCapture logs;
  auto stats = cycle();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->orphans, 2u);
  EXPECT_EQ(stats->errors, 1u);
  EXPECT_EQ(process_->unload_calls(), std::vector<ModuleId>{placed_elsewhere});
  EXPECT_EQ(wasm_->unload_calls().size(), 1u);
  EXPECT_EQ(native_->unload_calls().size(), 1u);
  // The outer result says whether the read worked, the inner optional whether the record exists.
  auto still = run(registry_->get_module(placed_elsewhere));
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE(still->has_value());
  EXPECT_EQ(logs.sink().count("Failed to stop orphan module"), 1u);
  EXPECT_EQ(logs.sink().find("Stopped orphan modules")->field("count")->as_uint(), 2u);
}

// Two instances of one name@version placed on this node: one stays (the one running,
// else the lowest instance), the other leaves the registry and the runtime, with a
// warning naming both; the next cycle finds nothing to remove.
TEST_F(ReconcileCycleTest, OneInstanceOfANameAndVersionStaysOnANode) {
  struct Case {
    std::string name;
    bool second_runs;
    std::string kept;
    std::string removed;
  };
  // For alpha the running i2 wins over the lower i1; for beta neither runs, so the lowest, i1,
  // stays and is loaded.
  for (const Case& c : {Case{"alpha", true, "i2", "i1"}, Case{"beta", false, "i1", "i2"}}) {
    SCOPED_TRACE(c.name);
    const auto bundle = make_bundle(c.name);
    cache(bundle);
    (void)place(c.name, bundle, "i1");
    const auto second = place(c.name, bundle, "i2", "1.2.0", /*extra_instance=*/true);
    if (c.second_runs) wasm_->run(second);
    core::log::ScopedLogCapture logs;
    auto stats = cycle();
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    const ModuleId kept{c.name, "1.2.0", c.kept};
    const ModuleId removed{c.name, "1.2.0", c.removed};
    EXPECT_TRUE(wasm_->has_module(kept));
    EXPECT_FALSE(wasm_->has_module(removed));
    EXPECT_FALSE(run(registry_->get_module(removed)).value().has_value());
    const std::string text =
        "Duplicate instance of " + c.name + "@1.2.0 on this node: keeping " + c.kept + ", removing " + c.removed;
    const auto warning = logs.sink().find(text);
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level, core::log::Level::Warn);
    // The duplicate leaves by its own path and is not reported as an orphan as well.
    EXPECT_EQ(logs.sink().count("Stopped orphan module"), 0u);
    // The log capture is still active, so a count that stays at 1 proves the second cycle had no
    // duplicate left to remove.
    ASSERT_TRUE(cycle().has_value());
    EXPECT_EQ(logs.sink().count(text), 1u);
  }
}

// A module registered and started while the cycle reads the placements (an admin load
// racing the cycle) is neither an orphan nor loaded a second time.
TEST_F(ReconcileCycleTest, AModuleStartedWhileThePlacementsAreReadIsLeftRunning) {
  const ModuleId late{"late", "1.0.0", "a"};
  // The hook registers and starts the module in the middle of the cycle, while the placements are
  // being listed, which reproduces the race without threads.
  registry_->on_placed_listing([&](int) {
    registry_->add_record(late, {});
    native_->run(late);
  });
  auto stats = cycle();
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->orphans, 0u);
  EXPECT_EQ(stats->loaded, 0u);
  // Counting it as running shows that the running modules are read after the hook has fired.
  EXPECT_EQ(stats->running, 1u);
  EXPECT_TRUE(native_->unload_calls().empty());
  EXPECT_TRUE(native_->load_calls().empty());
}

// The limit is exclusive: at an age of 59s the module is skipped, at 60s it is tried again.
// Entries are kept per full id, so another instance of the same name and version is unaffected.
TEST_F(ReconcileCycleTest, CooldownSkipsBelowSixtySecondsAndRetriesAtSixty) {
  auto clock = std::make_shared<core::ManualClock>();
  settings_.clock = clock;
  const auto id = place("dir", make_bundle("dir"));  // its bundle is nowhere to fetch: fails
  const ModuleId sibling{"dir", "1.2.0", "i2"};   // another instance: its own entry
  FailureCooldowns cooldowns;
  auto first = cycle(&cooldowns);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->errors, 1u);
  ASSERT_TRUE(cooldowns.contains(id));
  EXPECT_FALSE(cooldowns.contains(sibling));

  struct Case {
    std::chrono::seconds after;
    std::uint64_t skipped;
  };
  for (const auto& c : {Case{59s, 1}, Case{60s, 0}}) {
    // The entry is backdated instead of moving the clock. At 59s one of the two ids is skipped and
    // 1 is left; at 60s both are left.
    FailureCooldowns map{{id, clock->now() - c.after}};
    std::uint64_t skipped = 0;
    auto taken = is_in_failure_cooldown({id, sibling}, &map, clock->now(), settings_.failure_cooldown, skipped);
    EXPECT_EQ(skipped, c.skipped) << c.after.count();
    EXPECT_EQ(taken.size(), 2 - c.skipped);
  }

  // At 59s the module is not attempted, so there is no new error. The skip also leaves the
  // recorded time alone, otherwise one more second would not be enough for the retry.
  clock->advance(59s);
  auto skipped = cycle(&cooldowns);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->cooldown_skipped, 1u);
  EXPECT_EQ(skipped->errors, 0u);
  clock->advance(1s);
  auto retried = cycle(&cooldowns);
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->cooldown_skipped, 0u);
  EXPECT_EQ(retried->errors, 1u);

  // An entry later than now counts as age 0; the start-up run (no map) skips nothing.
  FailureCooldowns future{{id, clock->now() + 1h}};
  std::uint64_t n = 0;
  // Age 0 is below the limit, so a clock that stepped backwards keeps the module skipped.
  EXPECT_TRUE(is_in_failure_cooldown({id}, &future, clock->now(), 60s, n).empty());
  EXPECT_EQ(is_in_failure_cooldown({id}, nullptr, clock->now(), 60s, n).size(), 1u);
}

// A placed module in cool-down that runs is neither reconciled nor stopped.
TEST_F(ReconcileCycleTest, APlacedModuleInCooldownIsNotAnOrphan) {
  // Cool-down only takes the module out of the work to do. The orphan check has to use the full
  // list of placements, or a running module would be stopped because of an earlier failure.
  const auto id = place("kept", make_bundle("kept"));
  native_->run(id);
  FailureCooldowns cooldowns{{id, settings_.clock->now()}};
  auto stats = cycle(&cooldowns);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->cooldown_skipped, 1u);
  EXPECT_EQ(stats->orphans, 0u);
  EXPECT_TRUE(native_->unload_calls().empty());
}

TEST_F(ReconcileCycleTest, CollectionRunsAtZeroOneAndEveryTenthCycle) {
  // Of these numbers 0, 1, 10 and 20 are due and 2, 9 and 11 are not. Bundle names carry the
  // number so that rounds do not share bundles.
  for (std::uint64_t total : {0u, 1u, 2u, 9u, 10u, 11u, 20u}) {
    SCOPED_TRACE(total);
    const auto used = make_bundle(fmt::format("used{}", total));
    const auto named = make_bundle(fmt::format("named{}", total));
    const auto unused = make_bundle(fmt::format("unused{}", total));
    const auto fresh = make_bundle(fmt::format("fresh{}", total));
    for (const auto* b : {&used, &named, &unused, &fresh}) cache(*b);
    // The fresh bundle is left out on purpose: like the unused one it has no record, so its age
    // alone protects it.
    for (const auto* b : {&used, &named, &unused}) age(b->checksum);
    // One record names its bundle by checksum, another only by its quoted entry.
    place(fmt::format("used{}", total), used);
    core::registry::ModuleMetadata md;
    md.name = fmt::format("named{}", total);
    md.version = "1.0.0";
    // The extension entry holds the checksum with its quotation marks, so the collection must
    // strip them before comparing, or this bundle would be deleted.
    const auto quoted = "\"" + named.checksum + "\"";
    md.ext[std::string(kBundleChecksumExtKey)] = std::vector<std::uint8_t>(quoted.begin(), quoted.end());
    ASSERT_TRUE(run(registry_->register_module({md.name, "1.0.0", "i"}, {}, md)).has_value());
    // The records stay registered though none is placed here, so the used bundles survive on the
    // strength of the registry as a whole, not of this node's placements.
    registry_->placed_modules_are(std::vector<ModuleId>{});  // only the collection matters here

    auto stats = cycle(nullptr, total);
    ASSERT_TRUE(stats.has_value());
    const bool due = total == 0 || total == 1 || total % 10 == 0;
    EXPECT_EQ(collection_due(total), due);
    EXPECT_EQ(stats->bundles_removed, due ? 1u : 0u);
    EXPECT_EQ(stats->bytes_freed, due ? unused.bytes.size() : 0u);
    EXPECT_EQ(cached(unused.checksum), !due);
    EXPECT_TRUE(cached(used.checksum));
    EXPECT_TRUE(cached(named.checksum));
    // Stored while the collection could already have begun: kept.
    EXPECT_TRUE(cached(fresh.checksum));
    // Leftovers would distort later rounds: an unused bundle kept at 2 or 9 would be removed at 10
    // and counted there. Removing one that the collection already deleted also succeeds.
    ASSERT_TRUE(run(cache_->remove(fresh.checksum)).has_value());
    ASSERT_TRUE(run(cache_->remove(unused.checksum)).has_value());
  }
}

// Nothing is deleted on partial knowledge of what is in use.
TEST_F(ReconcileCycleTest, AFailedListingOrRecordReadDeletesNothing) {
  struct Case {
    const char* name;
    bool fail_listing;
    bool fail_record;
  };
  for (const auto& c : {Case{"listing", true, false}, Case{"record", false, true}}) {
    SCOPED_TRACE(c.name);
    core::log::ScopedLogCapture logs;
    const auto kept = make_bundle(std::string("kept-") + c.name);
    const auto unused = make_bundle(std::string("unused-") + c.name);
    cache(kept);
    cache(unused);
    // Both files are old enough to be collected, so only the incomplete records keep them.
    age(kept.checksum);
    age(unused.checksum);
    const auto id = place(std::string("kept-") + c.name, kept);
    registry_->placed_modules_are(std::vector<ModuleId>{});
    if (c.fail_listing) registry_->fail_listing_with(core::CoreError::registry("down"));
    if (c.fail_record) registry_->fail_record_reads_of({id});

    auto stats = cycle(nullptr, 0);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->bundles_removed, 0u);
    // Skipping the collection is not counted as an error of the cycle.
    EXPECT_EQ(stats->errors, 0u);
    EXPECT_TRUE(cached(kept.checksum));
    EXPECT_TRUE(cached(unused.checksum));
    EXPECT_EQ(logs.sink().count("Skipping garbage collection: module records incomplete"), 1u);

    // With both failures lifted, the same cycle removes exactly the unused bundle, which proves
    // that the failure was what had protected it.
    registry_->fail_listing_with(std::nullopt);
    registry_->fail_record_reads_of({});
    stats = cycle(nullptr, 0);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->bundles_removed, 1u);
    EXPECT_TRUE(cached(kept.checksum));
    EXPECT_FALSE(cached(unused.checksum));
    // The record and its bundle are cleared so that the next case starts with nothing in use.
    ASSERT_TRUE(run(registry_->unregister_module(id)).has_value());
    ASSERT_TRUE(run(cache_->remove(kept.checksum)).has_value());
  }
}

TEST_F(ReconcileCycleTest, WithoutACacheModulesFailAndTheCollectionIsSkipped) {
  core::log::ScopedLogCapture logs;
  // The host is left without a cache before the cycle runs. The single error comes from the
  // module; the skipped collection adds none.
  host_->bundle_cache.reset();
  place("a", make_bundle("a"));
  auto stats = cycle(nullptr, 0);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->errors, 1u);
  EXPECT_EQ(logs.sink().find("Module reconciliation failed")->field("error")->text(), "Bundle cache not configured");
  EXPECT_EQ(logs.sink().count("Running garbage collection"), 1u);
  // The checksums in use are gathered before the missing cache is noticed, so both messages
  // appear.
  EXPECT_EQ(logs.sink().count("Collected active checksums"), 1u);
  EXPECT_EQ(logs.sink().count("Bundle cache not available, skipping GC"), 1u);
}

}  // namespace
}  // namespace kyr::host::reconcile_test
