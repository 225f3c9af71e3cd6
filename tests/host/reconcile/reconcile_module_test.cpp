/*
 * Runs single reconciliation passes against the fixture's host and checks the returned action or
 * error text together with what the pass left in the cache and the provider. A test arranges the
 * registry record, the cached file and the loaded modules, then `pass` collects what is loaded and
 * hands that set to reconcile_module. `pass` makes new locks for each call, so it cannot show two
 * passes competing; the test with two instances calls reconcile_module itself with one shared
 * ChecksumLocks.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host/reconcile/reconcile_module.hpp"
#include "host/reconcile/reconcile_fixture.hpp"

namespace kyr::host::reconcile_test {
namespace {

class ReconcileModuleTest : public ReconcileFixture {
 protected:
  // The running set is a snapshot over the three providers taken before the call, so a module that
  // this very pass loads is not in it; the next pass sees it.
  ReconcileResult<ReconcileAction> pass(const ModuleId& id) {
    auto running = std::make_shared<std::unordered_set<ModuleId>>();
    for (const auto* p : {native_.get(), wasm_.get(), process_.get()}) {
      for (auto& m : p->loaded_modules()) running->insert(m);
    }
    return run(reconcile_module(host_, id, running, std::make_shared<ChecksumLocks>()));
  }

  // The file stays at its path with wrong content, so a look for the file succeeds and the digest
  // alone tells. The temporary stream closes with the statement, before the next pass reads.
  void damage(const std::string& checksum) {
    std::ofstream(cached_path(checksum), std::ios::binary | std::ios::trunc) << "not the bundle";
  }

  // Each call is a full pass with its effects, not a look at an earlier one. A success comes back
  // as a word, so a comparison with an error text fails readably.
  std::string error_of(const ModuleId& id) {
    auto r = pass(id);
    return r ? std::string("succeeded") : r.error().to_string();
  }
};

enum class Have { Intact, Missing, Damaged };

// For a running module the action names what was done to its bundle; for a stopped one it is
// ModuleLoaded however the bundle was obtained. Damaged and running gives BundleVerified: the pass
// makes no load call, and the digest on disk is right again.
TEST_F(ReconcileModuleTest, OutcomeFollowsTheBundleAndWhetherTheModuleRuns) {
  struct Case {
    const char* name;
    Have bundle;
    bool running;
    ReconcileAction want;
  };
  const Case cases[] = {
      {"intact-running", Have::Intact, true, ReconcileAction::NoActionNeeded},
      {"missing-running", Have::Missing, true, ReconcileAction::BundleFetched},
      {"damaged-running", Have::Damaged, true, ReconcileAction::BundleVerified},
      {"intact-stopped", Have::Intact, false, ReconcileAction::ModuleLoaded},
      {"missing-stopped", Have::Missing, false, ReconcileAction::ModuleLoaded},
      {"damaged-stopped", Have::Damaged, false, ReconcileAction::ModuleLoaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bundle = make_bundle(c.name);
    offer(bundle);
    if (c.bundle != Have::Missing) cache(bundle);
    if (c.bundle == Have::Damaged) damage(bundle.checksum);
    const auto id = place(c.name, bundle);
    if (c.running) wasm_->run(id);
    // One provider serves the whole table, so its calls add up: missing-stopped starts at 1 and
    // must end at 2.
    const auto loads_before = wasm_->load_calls().size();
    auto r = pass(id);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(reconcile_action_name(*r), reconcile_action_name(c.want));
    EXPECT_EQ(wasm_->load_calls().size(), loads_before + (c.running ? 0 : 1));
    EXPECT_EQ(core::security::blake3_hex(core::read_file<std::vector<std::uint8_t>>(cached_path(bundle.checksum)).value()),
              bundle.checksum);
  }
  EXPECT_TRUE(wasm_->artefacts_readable);
}

TEST_F(ReconcileModuleTest, EveryFailureHasItsText) {
  // The steps share one host, and a part reset below stays gone, so the cases that need it come
  // before its reset.
  const auto bundle = make_bundle("echo");
  offer(bundle);
  cache(bundle);

  EXPECT_EQ(error_of({"ghost", "1.0.0", "i"}), "Module ghost@1.0.0/i not found in registry");

  // Deployed from a directory, its load failed or not: its reload owns it, and no pass
  // reports it again and again.
  const auto dir = place("dir", std::nullopt);
  for (const bool running : {false, true}) {
    if (running) native_->run(dir);
    auto left = pass(dir);
    ASSERT_TRUE(left.has_value()) << left.error().to_string();
    EXPECT_EQ(*left, ReconcileAction::NoActionNeeded);
  }

  core::registry::ModuleMetadata odd;
  odd.name = "odd";
  odd.version = "1.2.0";
  // The checksum also picks the file in the cache, so text that is no digest has to fail on its
  // form.
  odd.bundle_checksum = "../../etc/passwd";
  ASSERT_TRUE(run(registry_->register_module({"odd", "1.2.0", "i1"}, {}, odd)).has_value());
  EXPECT_EQ(error_of({"odd", "1.2.0", "i1"}), "Cache error: Invalid checksum format: ../../etc/passwd");

  const auto lost = make_bundle("lost");
  const auto lost_id = place("lost", lost);
  EXPECT_TRUE(error_of(lost_id).starts_with("Bundle fetch failed: ")) << error_of(lost_id);

  // The bundle holds echo 1.2.0: no other id may run it.
  cache(make_bundle("echo", "2.0.0"));
  const auto other = place("other", bundle);
  EXPECT_EQ(error_of(other), "Module load failed: bundle holds echo@1.2.0, not other@1.2.0/i1");
  // Built again from the same arguments, it must have the checksum of the one cached above;
  // otherwise the pass would fail at the fetch and not at the version.
  const auto newer = place("echo", make_bundle("echo", "2.0.0"), "i1", "2.0.1");
  EXPECT_EQ(error_of(newer), "Module load failed: bundle holds echo@2.0.0, not echo@2.0.1/i1");
  EXPECT_TRUE(wasm_->load_calls().empty());

  const auto echo = place("echo", bundle);
  wasm_->fail_load = true;
  EXPECT_EQ(error_of(echo), "Module load failed: Runtime error: load refused");
  wasm_->fail_load = false;
  // Loading now succeeds and on_ready fails after it. From here `echo` counts as running, so the
  // next case needs a new instance, echo2, to get as far as a load.
  wasm_->fail_ready = true;
  EXPECT_EQ(error_of(echo), "Module load failed: on_ready failed: Runtime error: not ready");
  EXPECT_TRUE(wasm_->has_module(echo));  // stays loaded
  host_->wasm_provider.reset();
  const auto echo2 = place("echo", bundle, "i2", "1.2.0", /*extra_instance=*/true);
  EXPECT_EQ(error_of(echo2), "Module load failed: WASM runtime not available in this configuration");
  host_->process_provider.reset();
  const auto tool = make_bundle("tool", "1.2.0", "process");
  cache(tool);
  EXPECT_EQ(error_of(place("tool", tool)), "Module load failed: Process runtime not available in this configuration");

  // Bytes that are no bundle at all, cached under their own digest.
  Bundle junk;
  const std::string text = "junk";
  junk.bytes.assign(text.begin(), text.end());
  junk.checksum = core::security::blake3_hex(junk.bytes);
  cache(junk);
  const auto junk_id = place("junk", junk);
  EXPECT_TRUE(error_of(junk_id).starts_with("Module load failed: Failed to detect runtime type: ")) << error_of(junk_id);

  host_->bundle_client.reset();
  EXPECT_EQ(error_of(lost_id), "Bundle client not configured");
  host_->bundle_cache.reset();
  EXPECT_EQ(error_of(echo2), "Bundle cache not configured");

  // The cache is still gone, yet the registry's error wins: the record is read before the cache is
  // asked for. The prefix is doubled because the reconciler puts its own before the registry's
  // text.
  registry_->fail_record_reads_of({echo2});
  EXPECT_EQ(error_of(echo2), "Registry error: Registry error: record unreadable");
}

// Two instances of one module share a damaged bundle: the second pass waits while the
// first deletes and fetches it again, so neither reads a deleted file.
TEST_F(ReconcileModuleTest, TwoPassesOnOneBundleNeverLoadADeletedFile) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto bundle = make_bundle("shared");
  offer(bundle);
  cache(bundle);
  damage(bundle.checksum);
  const auto first = place("shared", bundle, "i1");
  const auto second = place("shared", bundle, "i2", "1.2.0", /*extra_instance=*/true);
  // An empty running set makes both passes load. The one ChecksumLocks given to both is what lets
  // them wait for each other; with a table each, neither would.
  auto running = std::make_shared<const std::unordered_set<ModuleId>>();
  auto locks = std::make_shared<ChecksumLocks>();
  auto both = [](std::shared_ptr<HostRuntime> host, ModuleId a, ModuleId b, RunningSet running,
                 std::shared_ptr<ChecksumLocks> locks)
      -> boost::asio::awaitable<std::pair<ReconcileResult<ReconcileAction>, ReconcileResult<ReconcileAction>>> {
    auto results = co_await (reconcile_module(host, a, running, locks) && reconcile_module(host, b, running, locks));
    co_return std::pair{std::get<0>(results), std::get<1>(results)};
  };
  auto results = run(both(host_, first, second, running, locks));
  ASSERT_TRUE(results.first.has_value()) << results.first.error().to_string();
  ASSERT_TRUE(results.second.has_value()) << results.second.error().to_string();
  EXPECT_EQ(*results.first, ReconcileAction::ModuleLoaded);
  EXPECT_EQ(*results.second, ReconcileAction::ModuleLoaded);
  EXPECT_EQ(wasm_->load_calls().size(), 2u);
  EXPECT_TRUE(wasm_->artefacts_readable);
}

class SignedReconcileTest : public ReconcileModuleTest {
 protected:
  void configure(HostConfig& config) override { config.require_signatures = true; }
};

// The cached bundle is checked as deployment checks it: unsigned code does not run.
TEST_F(SignedReconcileTest, AnUnsignedBundleIsRefusedWhenSignaturesAreRequired) {
  const auto bundle = make_bundle("echo");
  // Cached and not offered: the bundle is at hand, so the refusal cannot come from a failed fetch.
  cache(bundle);
  const auto id = place("echo", bundle);
  const auto error = error_of(id);
  EXPECT_TRUE(error.starts_with("Module load failed: Signature verification required")) << error;
  EXPECT_TRUE(wasm_->load_calls().empty());
}

}  // namespace
}  // namespace kyr::host::reconcile_test
