// Reconciliation cycles against the real WebAssembly provider: the module it loads must
// count as running under the placed id, or every cycle would load it again (and the
// orphan pass would stop it).
#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "host/reconcile/reconcile_cycle.hpp"
#include "host/reconcile/reconcile_fixture.hpp"

namespace kyr::host::real_wasm_reconcile_test {

// Reuses the registry, cache and peer of the base fixture but swaps the host's WebAssembly
// provider for a real one, so the ids it reports are those the cycle compares with the placements.
class RealWasmReconcileTest : public reconcile_test::ReconcileFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the bus is built on its registry_ and the provider is
    // put into its host_.
    ReconcileFixture::SetUp();
    bus_ = run(core::message_bus::AsyncMessageBus::create(registry_));
    auto made = run(core::runtime::wasm::WasmRuntimeProvider::create({}, nullptr, bus_));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    real_wasm_ = *made;
    host_->wasm_provider = real_wasm_;
  }

  void TearDown() override {
    // The shutdown runs as a coroutine, so it precedes the base tear-down. The pointer is null
    // when SetUp stopped before creating the provider.
    if (real_wasm_) (void)run(real_wasm_->shutdown());
    ReconcileFixture::TearDown();
    real_wasm_.reset();
    bus_.reset();
  }

  ReconcileResult<ReconciliationStats> cycle() {
    // The totals are new for each call, so nothing carries over between cycles except what the
    // host, registry and cache hold.
    ReconciliationTotals totals;
    totals.total_cycles = 2;  // no collection
    return run(reconcile_cycle(host_, nullptr, settings_, totals));
  }

  ReconcileSettings settings_;
  std::shared_ptr<core::message_bus::AsyncMessageBus> bus_;
  std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider> real_wasm_;
};

TEST_F(RealWasmReconcileTest, AWebAssemblyModuleIsLoadedOnceAcrossCycles) {
  core::log::ScopedLogCapture logs;
  const auto bundle = reconcile_test::make_echo_bundle("echo");
  offer(bundle);
  const auto id = place("echo", bundle);
  for (int i = 0; i < 3; ++i) {
    auto stats = cycle();
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->errors, 0u) << "cycle " << i;
    // The first cycle loads the module and counts 0 running, because running describes the state
    // it found. The second and third find 1 running and load nothing.
    EXPECT_EQ(stats->loaded, i == 0 ? 1u : 0u) << "cycle " << i;
    EXPECT_EQ(stats->running, i == 0 ? 0u : 1u) << "cycle " << i;
    EXPECT_EQ(stats->orphans, 0u) << "cycle " << i;
    EXPECT_TRUE(real_wasm_->has_module(id)) << "cycle " << i;
  }
  EXPECT_EQ(logs.sink().count("Module loaded successfully"), 1u);
  // The provider lists exactly the placed id, instance included; an id that differed in any part
  // would look like a missing module and an orphan at once.
  EXPECT_EQ(real_wasm_->loaded_modules(), std::vector<core::ModuleId>{id});
}

}  // namespace kyr::host::real_wasm_reconcile_test
